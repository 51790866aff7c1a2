#include "term/terminal.h"

#include "term/raw_mode.h"

namespace quorl::term {

Terminal::Terminal(int fd, bool ascii_only) : fd_(fd), screen_(terminal_size(fd)) {
    screen_.set_ascii_only(ascii_only);
}

void Terminal::resume() {
    if (!resume_raw_mode()) return;  // the screen is not up
    write_all(fd_, kEnterSequence);
    screen_.invalidate();
}

}  // namespace quorl::term

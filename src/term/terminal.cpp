#include "term/terminal.h"

namespace quorl::term {

Terminal::Terminal(int fd) : fd_(fd), screen_(terminal_size(fd)) {}

}  // namespace quorl::term

#pragma once

#include <string>
#include <utility>

#include "term/control.h"
#include "term/rect.h"
#include "term/screen.h"
#include "term/terminal_signals.h"

namespace quorl::term {

// A full-screen terminal drawn through a Screen and written to `fd` (not owned).
class Terminal {
  public:
    // Queries the size now. With `ascii_only` (a terminal that is not UTF-8) it writes no byte
    // above 0x7F. Throws quorl::Error (system) when it cannot.
    explicit Terminal(int fd = 1, bool ascii_only = false);

    Size size() const { return screen_.size(); }

    // Re-reads the size (a change redraws everything), renders `draw(Frame&)` and writes the
    // changed cells and cursor state in one write. After the process was stopped and continued
    // (see install_terminal_signal_handlers) it first sets the full screen up again and
    // repaints everything. Throws quorl::Error (system) on failure.
    template <class Draw>
    void draw(Draw&& draw) {
        if (take_continued()) resume();
        screen_.resize(terminal_size(fd_));
        bytes_.clear();
        screen_.render(std::forward<Draw>(draw), bytes_);
        if (bytes_.empty()) return;
        try {
            write_all(fd_, bytes_);
        } catch (...) {
            screen_.invalidate();  // the terminal shows an unknown part of the frame
            throw;
        }
    }

    // The next draw repaints the whole screen.
    void invalidate() { screen_.invalidate(); }

  private:
    // Raw mode, the alternate screen and mouse capture again, and a full repaint at this draw.
    void resume();

    int fd_;
    Screen screen_;
    std::string bytes_;
};

}  // namespace quorl::term

/*
 * Empties the messages and displayed logs and zeroes both scroll offsets.
 */
#include "tui/app.h"

namespace quorl::tui {

void clear_action(App& app) {
    app.messages->clear();
    app.logs.clear();
    app.messages_scroll = 0;
    app.logs_scroll = 0;
}

}  // namespace quorl::tui

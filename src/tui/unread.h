#pragma once

#include <cstdint>
#include <set>

#include "data/bytes.h"
#include "tui/app.h"

namespace quorl::tui {

// Keeps `app.unread`: the messages that arrived while the Messages pane was scrolled up from
// its end. While the pane shows its end (it follows the newest message) everything in the list
// counts as seen and the counter is 0.
class UnreadCounter {
public:
    // After each frame, once the drawing has settled whether the pane follows its end.
    void update(App& app);

private:
    bool valid_ = false;
    std::uint64_t version_ = 0;
    bool follow_ = true;
    std::set<data::Bytes32> seen_;  // at most the ids of one list (the two-hour window)
};

}  // namespace quorl::tui

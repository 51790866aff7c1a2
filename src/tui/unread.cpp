/*
 * Counts unread messages as those in the list whose ids were not there when the pane last followed
 * its end.
 */
#include "tui/unread.h"

#include <vector>

namespace quorl::tui {

void UnreadCounter::update(App& app) {
    const bool follow = app.messages_follow;
    app.messages->read([&](const std::vector<data::Message>& list, std::uint64_t version) {
        // The first call always gets past this check, since valid_ starts false.
        if (valid_ && version == version_ && follow == follow_) return;
        valid_ = true;
        version_ = version;
        follow_ = follow;
        if (follow) {
            // Rebuilding the set drops ids that have left the list.
            seen_.clear();
            for (const auto& message : list) seen_.insert(message.message_id);
            app.unread->store(0);
            return;
        }
        std::uint64_t unread = 0;
        for (const auto& message : list) unread += seen_.contains(message.message_id) ? 0 : 1;
        app.unread->store(unread);
    });
}

}  // namespace quorl::tui

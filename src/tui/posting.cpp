#include "tui/posting.h"

#include <fmt/format.h>

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "client/tor_client_ask.h"
#include "data/message.h"
#include "tui/post_work.h"
#include "util/log.h"

namespace quorl::tui {

namespace asio = boost::asio;

namespace {

// The text may carry a node's refusal: StatusText::set makes it inert and bounded.
void set_status(StatusText& status, const std::string& text) { status.set(text); }

}  // namespace

std::string format_message_status(const std::array<bool, data::kPacketsPerMessage>& success) {
    std::string out = "[";
    for (std::size_t i = 0; i < success.size(); ++i) {
        if (i > 0) out += ", ";
        out += success[i] ? "true" : "false";
    }
    out += ']';
    return out;
}

asio::awaitable<PostOutcome> post_message(client::TorClientSender tor, std::shared_ptr<StatusText> status,
                                          std::string text, SharedOwnPosts own_posts) {
    auto& log = log::target(log::kClientEvents);
    std::optional<std::string> failure;
    try {
        const PostWork work = parse_post_work(text);
        data::Message message = data::Message::new_public(work.text);
        // Remembered before it is sent: a sync may bring it back before the reply.
        if (own_posts) own_posts->add(message.message_id);
        client::SubmitReply reply = co_await client::ask_submit(std::move(tor), std::move(message), work.extra_bits);
        log.info("Message Status: {}", format_message_status(reply.success));
        // A packet no node took, or one a node refused, means the message can never be rebuilt:
        // that post failed.
        if (!reply.all_taken()) {
            failure = reply.transfer_error;
        } else if (!reply.all_stored()) {
            failure = reply.refusal.empty() ? std::string("a node refused a packet") : reply.refusal;
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        log.warn("Failed to post message: {}", *failure);
        set_status(*status, fmt::format(kPostFailedStatus, *failure));
        co_return PostOutcome::KeepInput;
    }
    {
        std::unique_lock lock(status->mutex);
        status->text = status->ready;
    }
    co_return PostOutcome::Posted;
}

}  // namespace quorl::tui

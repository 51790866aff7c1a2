#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "client/tor_client_request.h"
#include "data/database.h"
#include "util/queue.h"

namespace quorl::testing {

// Stands in for the Tor client task: answers Sync and Submit as a test scripts it and records
// what was asked. A Sync "fetches" the next scripted batch: the batch is stored in `database`
// first, as the real task stores what it accepted.
struct FakeTorClient {
    struct SyncAsked {
        std::optional<std::string> address;
        std::optional<std::int32_t> since_timestamp;
        std::optional<std::uint32_t> limit;
    };
    enum class Answer { Reply, Fail, Drop };

    data::Database* database = nullptr;
    std::deque<std::vector<data::ScrambledMessage>> batches;  // one per Sync; empty list after
    Answer sync_answer = Answer::Reply;
    std::string failure = "Connection refused";
    std::function<client::Reply<client::SubmitReply>(const data::Message&)> submit;

    std::vector<SyncAsked> syncs;
    std::vector<data::Message> submitted;
    std::vector<std::uint8_t> extra_pow_bits;  // of each submitted message

    // Serves requests until every sender is gone.
    boost::asio::awaitable<void> serve(QueueReceiver<client::TorClientRequest> requests) {
        while (auto request = co_await requests.receive()) {
            if (auto* sync = std::get_if<client::Sync>(&*request)) {
                syncs.push_back({sync->address, sync->since_timestamp, sync->limit});
                std::vector<data::ScrambledMessage> batch;
                if (!batches.empty()) {
                    batch = std::move(batches.front());
                    batches.pop_front();
                }
                if (sync_answer == Answer::Drop) continue;
                if (sync_answer == Answer::Fail) {
                    sync->reply.send(Error::system(failure));
                    continue;
                }
                if (!batch.empty()) co_await database->store_packets(batch);
                sync->reply.send(std::move(batch));
            } else if (auto* submit_request = std::get_if<client::Submit>(&*request)) {
                submitted.push_back(submit_request->message);
                extra_pow_bits.push_back(submit_request->extra_pow_bits);
                if (submit) submit_request->reply.send(submit(submit_request->message));
            }
        }
    }
};

// Whether the fake Tor client task serves requests or is gone (its receiver dropped).
enum class Tor { Serving, Gone };

}  // namespace quorl::testing

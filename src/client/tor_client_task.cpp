#include "client/tor_client_task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

#include "api/get_peers.h"
#include "client/discover.h"
#include "client/known_peers.h"
#include "client/limits.h"
#include "client/node_liveness.h"
#include "client/submit.h"
#include "client/sync.h"
#include "tor/tor_process.h"
#include "util/log.h"

namespace quorl::client {

namespace asio = boost::asio;

namespace {

Error as_error(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Error& e) {
        return e;
    } catch (const std::exception& e) {
        return Error::system(e.what());
    } catch (...) {
        return Error::system("unknown error");
    }
}

// Runs `work` and sends its result, or its failure, on `reply`; an asker that went away is
// simply not answered.
template <class T, class Work>
asio::awaitable<void> answer(ReplySender<T>& reply, Work& work) {
    std::exception_ptr failure;
    try {
        T value = co_await work();
        reply.send(Reply<T>(std::in_place_index<0>, std::move(value)));
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    reply.send(Reply<T>(std::in_place_index<1>, as_error(failure)));
}

struct Served {
    Served(api::TorClientHandle c, TorClientTaskOptions o) : client(std::move(c)), options(std::move(o)) {
        sync_state.set_window(options.message_window, options.retention);
    }
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;

    api::TorClientHandle client;
    TorClientTaskOptions options;
    NodeLiveness liveness;
    SyncState sync_state{&liveness};  // points into this object: never copied
    std::function<bool()> post_waiting;  // a Submit is queued

    asio::awaitable<void> serve(Discover& request) {
        if (request.address) liveness.set_bootstrap(*request.address);
        auto work = [&]() -> asio::awaitable<std::vector<std::string>> {
            DiscoverOptions discover_options{NodeLiveness::Clock::now() + kDiscoverBudget, request.progress};
            auto found = co_await discover(client, request.address, std::move(discover_options));
            note_found(found);
            co_return found;
        };
        co_await answer(request.reply, work);
    }
    asio::awaitable<void> serve(Sync& request) {
        if (!request.address) co_await rediscover_if_due();
        auto work = [&]() -> asio::awaitable<std::vector<data::ScrambledMessage>> {
            // Reported before the reply, so that the asker reads the view this Sync left.
            struct ReportAtEnd {
                const Served& served;
                ~ReportAtEnd() { served.report(); }
            } report_at_end{*this};
            if (!request.address && every_known_node_rests()) throw Error::text(kNoNodeAnswering);
            // Named, not a temporary inside co_await: g++ 12 destroys those twice.
            SyncArgs args{request.address, request.since_timestamp, request.limit, post_waiting};
            co_return co_await sync(client, sync_state, options.database.get(), std::move(args));
        };
        co_await answer(request.reply, work);
    }
    asio::awaitable<void> serve(Submit& request) {
        co_await rediscover_if_due();
        auto work = [&] { return submit(client, request.message, options.pow_progress, liveness, request.extra_pow_bits); };
        co_await answer(request.reply, work);
    }

    // Tells the screen, when it asked, what the request changed.
    void report() const {
        if (!options.node_view) return;
        auto known = known_onions(*client);
        NodeView::Snapshot snapshot;
        snapshot.known = static_cast<std::uint32_t>(known.size());
        snapshot.reachable = static_cast<std::uint32_t>(liveness.awake(known, NodeLiveness::Clock::now()).size());
        snapshot.node = sync_state.pick_node(*client);
        options.node_view->update(std::move(snapshot));
    }

    // Nodes that have failed for about an hour leave the known-peer list; when none is left, a
    // rediscovery (from the nodes known before and the bootstrap address) follows.
    void drop_long_failing(NodeLiveness::Clock::time_point now) {
        auto known = known_onions(*client);
        auto dropped = liveness.drop_long_failing(known, now);
        if (dropped.empty()) return;
        std::vector<std::string> kept;
        for (auto& node : known)
            if (std::find(dropped.begin(), dropped.end(), node) == dropped.end()) kept.push_back(std::move(node));
        replace_known_peers(*client, kept);
        for (const auto& node : dropped) {
            log::target(log::kTorClient).warn("Dropped {} from the known nodes: it failed every request for {} minutes",
                                              node, std::chrono::duration_cast<std::chrono::minutes>(
                                                            kDropFailingNodeAfter).count());
        }
    }

    bool every_known_node_rests() const {
        auto known = known_onions(*client);
        return !known.empty() && liveness.awake(known, NodeLiveness::Clock::now()).empty();
    }

    void note_found(const std::vector<std::string>& found) {
        for (const auto& node : found) liveness.succeeded(node);
        liveness.remember(found);
    }

    // When no known node is left that has not failed lately (or none was ever found), asks the
    // bootstrap address and the nodes known before for peers again, within kRediscoveryBudget
    // and no more often than NodeLiveness allows. Nodes found go first in the known-peer list;
    // the others stay after them, so a node that comes back is still tried.
    asio::awaitable<void> rediscover_if_due() {
        auto& log = log::target(log::kTorClient);
        const auto now = NodeLiveness::Clock::now();
        drop_long_failing(now);
        auto known = known_onions(*client);
        if (!liveness.rediscovery_due(known, now)) co_return;
        auto start = liveness.rediscovery_start();
        log.info("No known node is answering: asking {} addresses for peers again", start.size());
        std::vector<std::string> found;
        std::optional<std::string> failure;
        try {
            DiscoverOptions budget{now + kRediscoveryBudget, {}};
            found = co_await discover_from(client, std::move(start), std::move(budget));
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) log.warn("Rediscovery failed: {}", *failure);
        liveness.rediscovered(!found.empty(), NodeLiveness::Clock::now());
        log.info("Rediscovery found {} nodes", found.size());
        if (found.empty()) co_return;
        note_found(found);
        std::vector<std::string> merged = found;
        for (const auto& node : known) {
            if (merged.size() >= kMaxDiscoverVisits) break;
            if (std::find(merged.begin(), merged.end(), node) == merged.end()) merged.push_back(node);
        }
        replace_known_peers(*client, merged);
    }
    asio::awaitable<void> serve(GetPeers& request) {
        auto work = [&] { return api::get_peers(client, request.address); };
        co_await answer(request.reply, work);
    }
};

asio::awaitable<void> run_task(QueueReceiver<TorClientRequest> receiver, TorClientConnector connect,
                               TorClientTaskOptions options) {
    // Destroying the receiver closes the queue: later sends fail and queued requests are dropped.
    std::optional<QueueReceiver<TorClientRequest>> requests(std::move(receiver));
    auto& log = log::target(log::kTorClient);
    api::TorClientHandle client;
    std::optional<std::string> failure;
    try {
        client = co_await connect();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        log.error("Failed to initialize Tor client: {}", *failure);
        if (options.start_failed) options.start_failed(*failure);
        co_return;  // dropping `requests` makes every later ask fail
    }

    Served served(client, std::move(options));
    // Posts first: a queued Submit is served before older Syncs and Discovers, and a Sync pages
    // no further while one waits (unless a Shutdown is queued: what follows it is dropped).
    auto is_submit = [](const TorClientRequest& r) { return std::holds_alternative<Submit>(r); };
    auto is_shutdown = [](const TorClientRequest& r) { return std::holds_alternative<Shutdown>(r); };
    served.post_waiting = [&] { return requests->any_queued(is_submit); };
    for (;;) {
        std::optional<TorClientRequest> request;
        if (!requests->any_queued(is_shutdown)) request = requests->try_receive_first(is_submit);
        if (!request) request = co_await requests->receive();
        if (!request) break;
        if (std::holds_alternative<Shutdown>(*request)) {
            log.info("Tor client shutting down");
            break;
        }
        // One request at a time: the next is received only after this one is answered.
        auto serve = [&](auto& r) -> asio::awaitable<void> {
            if constexpr (!std::is_same_v<std::decay_t<decltype(r)>, Shutdown>) co_await served.serve(r);
            co_return;
        };
        co_await std::visit(serve, *request);
        served.report();
    }
    // Queued requests go unanswered; their askers learn it from the dropped reply channel.
    requests.reset();
    if (client->tor) co_await client->tor->stop();
}

}  // namespace

TorClientSender spawn_tor_client_task(asio::any_io_executor executor, std::string dir, TorClientTaskOptions options) {
    TorClientConnector connect = [dir = std::move(dir)]() { return api::init_tor_client(dir); };
    return spawn_tor_client_task(std::move(executor), std::move(connect), std::move(options));
}

TorClientSender spawn_tor_client_task(asio::any_io_executor executor, TorClientConnector connect,
                                      TorClientTaskOptions options) {
    auto [sender, receiver] = make_queue<TorClientRequest>(executor);
    asio::co_spawn(executor, run_task(std::move(receiver), std::move(connect), std::move(options)), asio::detached);
    return sender;
}

}  // namespace quorl::client

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <fmt/format.h>

#include "app/node_config.h"
#include "app/node_wiring.h"
#include "app/output.h"
#include "app/roles.h"
#include "data/database.h"
#include "data/store_upkeep.h"
#include "network/peers/link_chooser.h"
#include "network/peers/address_book_file.h"
#include "network/links/node_server.h"
#include "network/peers/outgoing_links.h"
#include "network/peers/discovery.h"
#include "network/peers/discovery_upkeep.h"
#include "network/links/peer_link.h"
#include "network/links/outgoing_link.h"
#include "network/peers/seed_list.h"
#include "network/tls/tls_config.h"
#include "network/tls/tls_identity.h"
#include "tor/onion_service.h"
#include "util/error.h"
#include "util/file_io.h"
#include "util/home.h"
#include "util/log.h"
#include "util/oneshot.h"
#include "util/runtime.h"
#include "util/socket_address.h"

namespace quorl::app {

namespace asio = boost::asio;

namespace {

// An onion service that failed is started again after these, doubling from the first.
constexpr std::chrono::seconds kOnionRetryFirst{10};
constexpr std::chrono::seconds kOnionRetryMax{300};
// Said (standard error, and logged as an error) after every failed attempt: the delay, the next
// attempt's number.
constexpr const char* kOnionRetryLine =
    "No onion service: no client can reach this node. Trying again in {} s (attempt {})";

// Start-up discovery gets this long before the node server starts anyway; the rest of it goes
// on in the background, so that slow or hostile seeds cannot keep the node from serving.
constexpr std::chrono::seconds kStartupDiscoveryBudget{20};

// The node's onion service, started again after each failure: a node that no client can reach
// says so at every attempt instead of looking healthy. Shutdown ends it.
class OnionServiceKeeper : public std::enable_shared_from_this<OnionServiceKeeper> {
public:
    OnionServiceKeeper(asio::any_io_executor executor, std::shared_ptr<const api::ApiHandlers> handlers,
                       QueueSender<network::NodeCommand> node_commands)
        : executor_(std::move(executor)), handlers_(std::move(handlers)), node_commands_(std::move(node_commands)) {}

    void start() {
        asio::co_spawn(executor_, [self = shared_from_this()] { return self->run(); }, asio::detached);
    }

    void shutdown() {
        std::optional<QueueSender<tor::TorServerCommand>> commands;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            commands.swap(commands_);
        }
        if (commands) commands->send(tor::TorServerCommand{tor::TorServerCommand::Shutdown{}});
    }

private:
    asio::awaitable<void> run() {
        auto delay = kOnionRetryFirst;
        for (std::uint64_t attempt = 1;; ++attempt) {
            auto command_queue = make_queue<tor::TorServerCommand>(executor_);
            auto event_queue = make_queue<tor::TorServerEvent>(executor_);
            {
                std::lock_guard lock(mutex_);
                if (stopping_) co_return;
                commands_ = std::move(command_queue.first);
            }
            tor::TorServerOptions options;
            options.serve_streams = api_stream_server(handlers_);
            tor::spawn_tor_server(executor_, std::move(command_queue.second), std::move(event_queue.first),
                                  std::move(options));
            // Prints the service's events until its channel closes (the task ended).
            std::optional<std::string> failure;
            while (auto event = co_await event_queue.second.receive()) {
                if (auto* ready = std::get_if<tor::TorServerEvent::OnionAddress>(&event->kind)) {
                    say("Tor onion service ready: {}", ready->address);
                    delay = kOnionRetryFirst;
                    if (!node_commands_.send(network::SetOnionAddress{ready->address})) {
                        say_error("Failed to announce onion address: {}", std::string("the node server has stopped"));
                    }
                } else {
                    failure = std::get<tor::TorServerEvent::Error>(event->kind).text;
                    say_error("Tor server error: {}", *failure);
                }
            }
            {
                std::lock_guard lock(mutex_);
                commands_.reset();
                if (stopping_ || !failure) co_return;
            }
            say_error(kOnionRetryLine, delay.count(), attempt + 1);
            log::target(log::kTorServer).error(kOnionRetryLine, delay.count(), attempt + 1);
            asio::steady_timer wait(executor_, delay);
            co_await wait.async_wait(asio::use_awaitable);
            delay = std::min(delay * 2, kOnionRetryMax);
        }
    }

    asio::any_io_executor executor_;
    std::shared_ptr<const api::ApiHandlers> handlers_;
    QueueSender<network::NodeCommand> node_commands_;
    std::mutex mutex_;
    bool stopping_ = false;
    std::optional<QueueSender<tor::TorServerCommand>> commands_;
};

// Discovery through the seed list: failures only leave the node standalone.
asio::awaitable<void> discover_from_seeds(network::PeerClient& client) {
    std::optional<std::string> failure;
    try {
        auto seeds = co_await network::load_seed_nodes();
        if (seeds.empty()) {
            log::target(log::kNetworkDiscovery).warn("No seed nodes available for discovery");
        } else {
            std::vector<asio::ip::tcp::endpoint> addresses;
            for (const auto& seed : seeds) addresses.push_back(seed.addr);
            co_await client.discover_and_connect(std::move(addresses));
        }
    } catch (const std::exception& e) {
        failure = e.what();  // the plain message: only the final "Error: " line quotes text errors
    }
    if (failure) {
        say("Peer discovery failed: {}, running in standalone mode", *failure);
        co_return;
    }
    std::size_t connected = client.peers().size();
    if (connected > 0) {
        say("Connected to {} peers", connected);
    } else {
        say("No peers found, running in standalone mode");
    }
}

// The addresses a node always knows: its bootstrap and, when the file exists, its seed list.
network::AddressSource fixed_addresses(std::optional<asio::ip::tcp::endpoint> bootstrap) {
    return [bootstrap]() -> asio::awaitable<std::vector<asio::ip::tcp::endpoint>> {
        std::vector<asio::ip::tcp::endpoint> out;
        if (bootstrap) out.push_back(*bootstrap);
        const std::string path = expand_home("~/.quorl/seed_nodes.txt");
        auto read = [path]() -> std::optional<std::string> {
            if (!path_exists(path)) return std::nullopt;
            return read_file(path);
        };
        auto text = co_await runtime::run_blocking(std::move(read));
        if (text) {
            for (const auto& seed : network::parse_seed_nodes(*text)) out.push_back(seed.addr);
        }
        co_return out;
    };
}

}  // namespace

asio::awaitable<void> run_node(NodeArgs args) {
    auto executor = co_await asio::this_coro::executor;

    std::string quorl_dir = expand_home("~/.quorl");
    auto make_quorl_dir = [quorl_dir] { create_directories(quorl_dir); };
    co_await runtime::run_blocking(std::move(make_quorl_dir));

    NodeConfig config = co_await load_or_create_node_config(expand_home(args.config_path));
    if (args.port) config.port = *args.port;  // for this run only; the file stays as it is

    std::shared_ptr<data::Database> database = co_await data::open(expand_home(args.storage_path));
    say("Database Initialized");
    // Every stored seed in memory, for reconciling with peers.
    co_await database->enable_seed_index();
    // Retention and the cap bound the store; deletions run between intake batches.
    data::spawn_store_upkeep(executor, database,
                             data::StorageLimits{std::chrono::days(config.retention_days),
                                                 config.max_storage_mb * 1024 * 1024});

    network::TlsIdentity identity = co_await network::load_or_generate_identity(config.cert_dir);
    // The address book: what links learn goes there, and outgoing links come from it.
    const std::string book_path = expand_home(std::string(network::kAddressBookPath));
    auto load_book = [book_path] {
        return std::make_shared<network::LoadedAddressBook>(network::load_address_book(book_path));
    };
    std::shared_ptr<network::LoadedAddressBook> loaded = co_await runtime::run_blocking(std::move(load_book));
    if (loaded->damage) say("Address book at {} was damaged ({}), starting a new one", book_path, *loaded->damage);
    for (const auto& reason : loaded->left_out) say("Address book at {}: entry left out ({})", book_path, reason);
    auto book = std::make_shared<network::AddressBook>(loaded->book);
    auto outgoing = std::make_shared<network::OutgoingLinks>(book);
    network::NodeSettings settings;
    settings.port = config.port;
    settings.address_book = book;
    settings.max_peers = static_cast<std::size_t>(config.max_peers);
    settings.listen_address = args.listen_address;
    settings.offer_inventory_window = network::kCatchUpWindow;  // accepted links catch up too
    settings.database = database;
    settings.retention = std::chrono::days(config.retention_days);
    // The server's end (it only ends with a failure) ends the role; its bound listener is told on
    // the same queue as an empty failure, so the start-up line never comes before the port is open.
    auto stop_queue = make_queue<std::exception_ptr>(executor);
    settings.on_listening = [bound = stop_queue.first](const std::string& address) mutable {
        say("Listening for peers on {}", address);
        bound.send(nullptr);
    };
    auto server = std::make_shared<network::NodeServer>(settings, identity);
    QueueSender<network::NodeCommand> node_commands = server->command_sender();

    // The onion service, kept up for as long as the role runs.
    auto onion_service = std::make_shared<OnionServiceKeeper>(executor, node_api_handlers(*server, database),
                                                              node_commands);
    onion_service->start();

    network::PersistentLinkSettings link_settings{network::client_tls_config(), config.port,
                                                  server->link_context(), outgoing};
    auto start_link = [executor, link_settings](asio::ip::tcp::endpoint address, network::OutgoingKind kind) {
        auto of_kind = link_settings;
        of_kind.kind = kind;
        network::spawn_persistent_connection(executor, address, std::move(of_kind));
    };
    auto client = std::make_shared<network::PeerClient>(args.max_client_peers, config.port, link_settings.tls,
                                                        start_link);
    client->set_address_book(book);
    client->set_own_address(server->link_context().own_address);
    client->set_outgoing(outgoing);
    // The block-relay peers of the last run are dialled first, as block-relay links again. (A
    // book written before those links existed names its full-relay peers: taken the same way.)
    for (const auto& anchor : network::choose_links(book->anchors(), {}, network::kBlockRelayLinks)) {
        client->connect(anchor, network::OutgoingKind::BlockRelay);
    }

    std::optional<asio::ip::tcp::endpoint> bootstrap_address;
    std::optional<std::vector<asio::ip::tcp::endpoint>> bootstrap;
    if (args.bootstrap) {
        say("Using bootstrap node: {}", *args.bootstrap);
        auto parsed = parse_socket_address(*args.bootstrap);
        if (!parsed.endpoint) {
            throw Error::text(
                fmt::format("Invalid bootstrap address '{}': {}", *args.bootstrap, parsed.error));
        }
        bootstrap_address = *parsed.endpoint;
        bootstrap = std::vector<asio::ip::tcp::endpoint>{*parsed.endpoint};
    } else {
        say("Discovering peers from seed nodes...");
    }
    {
        // Discovery runs as a task of its own; the node waits for it at most the budget.
        auto discovery = [client, bootstrap]() -> asio::awaitable<void> {
            if (bootstrap) {
                co_await client->discover_and_connect(*bootstrap);
            } else {
                co_await discover_from_seeds(*client);
            }
        };
        auto finished = make_oneshot<std::exception_ptr>(executor);
        asio::co_spawn(executor, std::move(discovery),
                       [done = std::move(finished.first)](std::exception_ptr failure) mutable { done.send(failure); });
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer budget(executor, kStartupDiscoveryBudget);
        auto waited = co_await (finished.second.receive() || budget.async_wait(asio::use_awaitable));
        if (auto* outcome = std::get_if<0>(&waited)) {
            // An unreachable bootstrap ends the role, as before the budget.
            if (*outcome && **outcome) std::rethrow_exception(**outcome);
        } else {
            say("Peer discovery goes on in the background");
        }
    }
    // Links that drop are replaced: from the seed list, the bootstrap and the peers' lists.
    network::UpkeepSettings upkeep;
    upkeep.own_port = config.port;
    upkeep.save_book = [book, book_path]() -> asio::awaitable<void> {
        auto snapshot = std::make_shared<network::AddressBook>(*book);
        auto save = [snapshot, book_path] { network::save_address_book(book_path, *snapshot); };
        co_await runtime::run_blocking(std::move(save));
    };
    auto upkeep_task = network::keep_links(client, server->peers(), fixed_addresses(bootstrap_address), upkeep);
    asio::co_spawn(executor, std::move(upkeep_task), asio::detached);

    auto run_server = [server]() -> asio::awaitable<void> { co_await server->run(); };
    asio::co_spawn(executor, std::move(run_server),
                   [stop = std::move(stop_queue.first)](std::exception_ptr failure) mutable {
                       if (failure) {
                           try {
                               std::rethrow_exception(failure);
                           } catch (const std::exception& e) {
                               say("Node server error: {}", e.what());
                           }
                       } else {
                           failure = std::make_exception_ptr(Error::text("The node server stopped"));
                       }
                       stop.send(failure);
                   });

    auto failure = co_await stop_queue.second.receive();
    if (failure && !*failure) {
        // Said once the listener is bound: a client of this line may connect at once.
        say("Node client running with peer discovery");
        failure = co_await stop_queue.second.receive();
    }
    onion_service->shutdown();
    // A node only ends by a failure: the exit status says so to scripts and service managers.
    if (failure && *failure) std::rethrow_exception(*failure);
}

}  // namespace quorl::app

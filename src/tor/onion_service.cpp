#include "tor/onion_service.h"

#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>

#include "tor/tor_process.h"
#include "util/error.h"
#include "util/file_io.h"
#include "util/home.h"
#include "util/log.h"
#include "util/own_strand.h"
#include "util/runtime.h"

namespace quorl::tor {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Local = asio::local::stream_protocol;

constexpr std::string_view kNickname = "quorl-node";
constexpr std::string_view kKeyPrefix = "ED25519-V3:";

spdlog::logger& onion_log() { return log::target(log::kTorServer); }

std::string os_error_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

void make_onion_directory(const std::string& path) {
    create_directories(path);
    if (::chmod(path.c_str(), 0700) != 0) throw Error::system(os_error_text(errno));
}

// The stored key of the service, or nothing on a first start. The onion directory is created
// private on the way.
std::optional<std::string> load_onion_key(const std::string& tor_directory) {
    make_onion_directory(tor_directory + "/onion");
    const std::string path = onion_key_path(tor_directory);
    if (!path_exists(path)) return std::nullopt;
    std::string key = read_file(path);
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    if (!key.starts_with(kKeyPrefix) || key.size() == kKeyPrefix.size() ||
        key.find_first_of(" \t\r\n") != std::string::npos) {
        throw Error::text(fmt::format("{} does not hold an ED25519-V3 key", path));
    }
    return key;
}

// Written to a private temporary file and renamed, so a crash never leaves half a key.
void store_onion_key(const std::string& tor_directory, const std::string& key) {
    const std::string path = onion_key_path(tor_directory);
    const std::string temporary = path + ".tmp";
    write_file(temporary, key + "\n", 0600);
    if (::chmod(temporary.c_str(), 0600) != 0 || std::rename(temporary.c_str(), path.c_str()) != 0) {
        throw Error::system(os_error_text(errno));
    }
}

// The listener tor forwards port 80 to: a unix socket in the private tor directory.
std::shared_ptr<Local::acceptor> open_http_socket(asio::any_io_executor executor, const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);  // a stale socket of an earlier run
    auto acceptor = std::make_shared<Local::acceptor>(executor, Local::endpoint(path));
    if (::chmod(path.c_str(), 0600) != 0) throw Error::system(os_error_text(errno));
    return acceptor;
}

std::string error_text(const std::exception& error) { return error.what(); }

// The server of a service nobody plugged one into: every stream is closed at once.
asio::awaitable<void> close_streams(Local::acceptor& acceptor) {
    for (;;) {
        auto [ec, stream] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;  // closed, or failing: there is nothing to serve anyway
    }
}

}  // namespace

std::string onion_key_path(const std::string& tor_directory) {
    return tor_directory + "/onion/" + std::string(kNickname) + ".key";
}

std::string http_socket_path(const std::string& tor_directory) { return tor_directory + "/http.sock"; }

asio::awaitable<void> run_tor_server(QueueReceiver<TorServerCommand> commands, QueueSender<TorServerEvent> events,
                                     TorServerOptions options) {
    auto executor = co_await asio::this_coro::executor;
    const std::string directory =
        options.tor_directory.empty() ? expand_home("~/.quorl/node_tor") : options.tor_directory;
    OnionStreamServer serve_streams = std::move(options.serve_streams);
    if (!serve_streams) serve_streams = close_streams;

    TorConfig config;
    config.data_directory = directory;
    config.cache_directory = directory + "/cache";
    config.log_target = log::kTorServer;
    std::shared_ptr<TorProcess> tor = co_await TorProcess::start(config);
    onion_log().info("Tor client bootstrapped successfully");

    std::optional<std::string> failure;
    std::optional<std::string> stored_key;
    try {
        // Named first: g++ 12 destroys by-copy captures of a temporary inside co_await twice.
        auto load_key = [directory] { return load_onion_key(directory); };
        stored_key = co_await runtime::run_blocking(std::move(load_key));
    } catch (const std::exception& error) {
        failure = fmt::format("Failed to build onion service config: {}", error_text(error));
    }
    if (failure) {
        co_await tor->stop();
        throw Error::text(*failure);
    }

    // tor's own socket directory when the preferred path cannot be handed to tor.
    const std::string socket_path = usable_socket_path(http_socket_path(directory))
                                        ? http_socket_path(directory)
                                        : tor->socket_directory() + "/http.sock";
    auto strand = asio::make_strand(executor);
    std::shared_ptr<Local::acceptor> acceptor;
    OnionService service;
    try {
        acceptor = open_http_socket(strand, socket_path);
        AddOnionRequest request;
        request.key = stored_key;
        request.ports.push_back("80,unix:" + socket_path);
        service = co_await tor->add_onion(std::move(request));
        if (service.private_key) {
            const std::string key = *service.private_key;
            auto store_key = [directory, key] { store_onion_key(directory, key); };
            co_await runtime::run_blocking(std::move(store_key));
        }
    } catch (const std::exception& error) {
        failure = fmt::format("Failed to launch onion service: {}", error_text(error));
    }
    if (failure) {
        if (acceptor) acceptor->close();
        co_await tor->stop();
        throw Error::text(*failure);
    }
    if (service.service_id.empty()) {
        co_await tor->stop();
        throw Error::text("Failed to get onion address");
    }

    const std::string address = service.onion_address();
    onion_log().info("Onion service started: {}", address);
    events.send(TorServerEvent{TorServerEvent::OnionAddress{address}});

    auto accept_loop = [acceptor, serve_streams]() -> asio::awaitable<void> {
        co_await serve_streams(*acceptor);
    };
    asio::co_spawn(strand, std::move(accept_loop), asio::detached);

    // Tor's end is the end of incoming streams: serve commands until one of the two comes.
    // On a strand: the loser of the race is cancelled from the thread the winner ends on.
    auto race = [&]() -> asio::awaitable<std::variant<std::monostate, std::string>> {
        co_return co_await (serve_tor_server_commands(commands, address) || tor->wait_lost());
    };
    auto race_task = race();
    auto lost = co_await on_own_strand(std::move(race_task));
    if (lost.index() == 1) onion_log().warn("Stream request stream ended");

    // The acceptor belongs to the accept loop's strand: close it there.
    auto close_acceptor = [acceptor]() -> asio::awaitable<void> {
        boost::system::error_code ignored;
        acceptor->close(ignored);
        co_return;
    };
    co_await await_on(strand, std::move(close_acceptor));
    std::error_code ignored;
    std::filesystem::remove(socket_path, ignored);
    co_await tor->stop();
}

asio::awaitable<void> serve_tor_server_commands(QueueReceiver<TorServerCommand>& commands, std::string address) {
    for (;;) {
        auto command = co_await commands.receive();
        if (!command) {
            onion_log().warn("Tor server message channel closed");
            co_return;
        }
        if (std::holds_alternative<TorServerCommand::Shutdown>(command->kind)) {
            onion_log().info("Tor server shutting down");
            co_return;
        }
        // A reply channel whose asker is gone is ignored.
        std::get<TorServerCommand::GetOnionAddress>(command->kind).reply.send(address);
    }
}

asio::awaitable<void> tor_server_task(QueueReceiver<TorServerCommand> commands, QueueSender<TorServerEvent> events,
                                      TorServerOptions options) {
    std::optional<std::string> failure;
    try {
        co_await run_tor_server(std::move(commands), events, std::move(options));
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) {
        onion_log().error("Tor server error: {}", *failure);
        events.send(TorServerEvent{TorServerEvent::Error{*failure}});
    }
}

void spawn_tor_server(asio::any_io_executor executor, QueueReceiver<TorServerCommand> commands,
                      QueueSender<TorServerEvent> events, TorServerOptions options) {
    asio::co_spawn(executor, tor_server_task(std::move(commands), std::move(events), std::move(options)),
                   asio::detached);
}

}  // namespace quorl::tor

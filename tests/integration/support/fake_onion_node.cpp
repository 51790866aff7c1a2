/*
 * Runs an onion service inside the test process and answers the HTTP requests that arrive on its
 * local streams with fixed responses. The constructor hands the accept loop to the tor server
 * task, blocks until the first event gives the address or an error, and only then builds the
 * /peers body from that address. The body lives in a shared, locked object, because the stream
 * coroutines read it while the constructor may be writing it. The destructor sends Shutdown and
 * drains the events before it deletes tor's directory.
 */
#include "integration/support/fake_onion_node.h"

#include <stdlib.h>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <variant>

#include "integration/support/run_on_runtime.h"
#include "util/runtime.h"

namespace quorl::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Socket = asio::local::stream_protocol::socket;

namespace {

// Requests of a client are a few kilobytes; anything longer is not answered.
constexpr std::size_t kMaxFakeRequestBytes = 64 * 1024;

// Content-Length is the body's size in bytes, so the body can be any text a test chose, even
// invalid JSON. Each stream carries one response, hence "Connection: close".
std::string fake_response(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The /peers body, set once the service's address is known.
struct FakePeersBody {
    std::mutex mutex;
    std::string body;
    std::string get() {
        std::lock_guard lock(mutex);
        return body;
    }
};

// Socket and body are taken by value: the coroutine is detached, so its own frame has to keep both
// alive until the answer is written.
asio::awaitable<void> answer_fake_request(Socket socket, std::shared_ptr<FakePeersBody> peers_body) {
    try {
        asio::streambuf buffer(kMaxFakeRequestBytes);
        // The read may run past the blank line. head_end counts up to and including it, so what is
        // left in the buffer after consume is the start of the request's body.
        const std::size_t head_end = co_await asio::async_read_until(socket, buffer, "\r\n\r\n", asio::use_awaitable);
        std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + head_end);
        buffer.consume(head_end);
        // The body of a POST is read and not looked at: the answers do not depend on it.
        std::size_t length = 0;
        // 16 is the length of "Content-Length: ", and stoul stops at the carriage return after the
        // digits. Without the header the length stays 0 and no body is awaited.
        if (auto at = head.find("Content-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
        // With a length of 500 and 120 bytes already buffered, 380 more are read. The comparison
        // also keeps the unsigned subtraction from wrapping when the whole body came with the
        // head.
        if (length > buffer.size()) {
            co_await asio::async_read(socket, buffer, asio::transfer_exactly(length - buffer.size()),
                                      asio::use_awaitable);
        }
        std::string response;
        // The space after the path makes the match exact: "/peers?x=1" falls through to the 404.
        if (head.starts_with("GET /peers ")) {
            response = fake_response("200 OK", peers_body->get());
        } else if (head.starts_with("POST /sync ")) {
            response = fake_response("200 OK", R"({"packets":[],"total_count":0})");
        } else {
            response = fake_response("404 Not Found", "Endpoint not found");
        }
        co_await asio::async_write(socket, asio::buffer(response), asio::use_awaitable);
    } catch (const std::exception&) {
        // A stream the client gave up on: nothing to answer.
    }
}

}  // namespace

FakeOnionNode::FakeOnionNode(const std::string& tor_config,
                             const std::function<std::string(const std::string& own)>& peers_body) {
    std::string pattern = (fs::temp_directory_path() / "quorl-fake-node-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string and
    // afterwards holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    directory_ = pattern;

    auto body = std::make_shared<FakePeersBody>();
    tor::TorServerOptions options;
    options.tor_directory = directory_ + "/node_tor";
    options.serve_streams = [body](asio::local::stream_protocol::acceptor& acceptor) -> asio::awaitable<void> {
        for (;;) {
            Socket socket(acceptor.get_executor());
            try {
                co_await acceptor.async_accept(socket, asio::use_awaitable);
            } catch (const std::exception&) {
                co_return;  // the acceptor was closed
            }
            // Each stream gets a coroutine of its own, so a client that is slow to send its
            // request does not hold up the next accept.
            asio::co_spawn(acceptor.get_executor(), answer_fake_request(std::move(socket), body), asio::detached);
        }
    };

    // tor reads the network's configuration when it starts; the process default comes back after.
    const char* previous = std::getenv("QUORL_TOR_CONFIG");
    // Copied before setenv, which may invalidate the pointer getenv returned.
    const std::string restore = previous ? previous : "";
    ::setenv("QUORL_TOR_CONFIG", tor_config.c_str(), 1);
    auto [command_sender, command_receiver] = make_queue<tor::TorServerCommand>(runtime::io().get_executor());
    auto [event_sender, event_receiver] = make_queue<tor::TorServerEvent>(runtime::io().get_executor());
    commands_ = std::make_unique<QueueSender<tor::TorServerCommand>>(std::move(command_sender));
    events_ = std::make_unique<QueueReceiver<tor::TorServerEvent>>(std::move(event_receiver));
    tor::spawn_tor_server(runtime::io().get_executor(), std::move(command_receiver), std::move(event_sender),
                          std::move(options));
    std::string failure;
    // Capturing locals by reference works because this call blocks until the coroutine is done.
    // The first event alone decides whether the service came up.
    run_on_runtime([&]() -> asio::awaitable<void> {
        auto event = co_await events_->receive();
        if (!event) {
            failure = "the tor server task ended without an event";
        } else if (auto* address = std::get_if<tor::TorServerEvent::OnionAddress>(&event->kind)) {
            onion_ = address->address;
        } else {
            failure = std::get<tor::TorServerEvent::Error>(event->kind).text;
        }
    });
    if (restore.empty()) {
        ::unsetenv("QUORL_TOR_CONFIG");
    } else {
        ::setenv("QUORL_TOR_CONFIG", restore.c_str(), 1);
    }
    if (failure.empty()) {
        std::lock_guard lock(body->mutex);
        body->body = peers_body(onion_);
    }
    // A constructor that throws never gets its destructor run, so the directory is removed here.
    if (!failure.empty()) {
        std::error_code ignored;
        fs::remove_all(directory_, ignored);
        throw std::runtime_error("fake onion node: " + failure);
    }
}

FakeOnionNode::~FakeOnionNode() {
    commands_->send(tor::TorServerCommand{tor::TorServerCommand::Shutdown{}});
    try {
        // The task's end closes the event channel, once its tor has stopped.
        run_on_runtime([this]() -> asio::awaitable<void> {
            while (co_await events_->receive()) {
            }
        });
    } catch (...) {
    }
    // Comes after the drain because tor's files are in this directory; the error_code overload
    // keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
}

}  // namespace quorl::testing

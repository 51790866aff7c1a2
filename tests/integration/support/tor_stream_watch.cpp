/*
 * Records a running tor's stream events over a control connection of its own. The constructor
 * connects, finds the cookie file, authenticates and subscribes, in that order, and throws if a
 * step is refused. From then on the event handler parses incoming lines and appends to a state
 * guarded by a mutex, from which streams() and targets() return copies.
 */
#include "integration/support/tor_stream_watch.h"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "integration/support/run_on_runtime.h"
#include "tor/control_connection.h"
#include "tor/control_reply.h"

namespace quorl::testing {

namespace {

// "STREAM <id> SUCCEEDED <circuit> <target> ... SOCKS_USERNAME=".." SOCKS_PASSWORD=".."".
std::optional<WatchedStream> succeeded_stream(const std::string& line) {
    auto keywords = tor::parse_control_keywords(line);
    // The fields are taken by position, so a shorter line must be rejected before words[4] is
    // read. "STREAM 12 SUCCEEDED 7 abc.onion:80" gives circuit 7 and target abc.onion:80.
    if (!keywords.ok() || keywords->size() < 5) return std::nullopt;
    const auto& words = *keywords;
    if (words[0].first != "STREAM" || words[2].first != "SUCCEEDED") return std::nullopt;
    WatchedStream stream;
    stream.circuit = words[3].first;
    stream.target = words[4].first;
    // A stream without SOCKS credentials is still recorded, with empty strings in their place.
    stream.socks_username = tor::find_keyword(words, "SOCKS_USERNAME").value_or("");
    stream.socks_password = tor::find_keyword(words, "SOCKS_PASSWORD").value_or("");
    return stream;
}

// "STREAM <id> <status> <circuit> <target> ...": the target, whatever the status.
std::optional<std::string> stream_target(const std::string& line) {
    auto keywords = tor::parse_control_keywords(line);
    // A stream passes here once per event, so one that is reported as NEW and later as SUCCEEDED
    // puts its target in the list twice.
    if (!keywords.ok() || keywords->size() < 5 || (*keywords)[0].first != "STREAM") return std::nullopt;
    return (*keywords)[4].first;
}

}  // namespace

TorStreamWatch::TorStreamWatch(const std::string& control_socket) : state_(std::make_shared<State>()) {
    run_on_runtime([&]() -> boost::asio::awaitable<void> {
        auto state = state_;
        // The handler owns a share of the state and does not touch `this`, so an event that
        // arrives while the watch is being destroyed still writes to live memory.
        auto on_event = [state](const tor::ControlReply& reply) {
            for (const auto& line : reply.lines) {
                if (auto target = stream_target(line.text)) {
                    std::lock_guard lock(state->mutex);
                    state->targets.push_back(*target);
                }
                if (auto stream = succeeded_stream(line.text)) {
                    std::lock_guard lock(state->mutex);
                    state->streams.push_back(*stream);
                }
            }
        };
        connection_ = co_await tor::ControlConnection::connect(control_socket, std::move(on_event));
        // tor answers PROTOCOLINFO before authentication, and its AUTH line names the cookie file.
        auto info = co_await connection_->command("PROTOCOLINFO 1");
        std::optional<std::string> cookie_file;
        for (const auto& line : info.lines) {
            auto words = tor::parse_control_keywords(line.text);
            if (words.ok() && !words->empty() && (*words)[0].first == "AUTH") {
                cookie_file = tor::find_keyword(*words, "COOKIEFILE");
            }
        }
        if (!cookie_file) throw std::runtime_error("no cookie file: " + info.describe());
        std::ifstream in(*cookie_file, std::ios::binary);
        std::string cookie((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string hex;
        // AUTHENTICATE takes the raw cookie as hex, two digits a byte: 0x0A becomes "0A". The
        // unsigned type keeps bytes above 0x7F from turning negative.
        for (unsigned char c : cookie) hex += fmt::format("{:02X}", c);
        auto authenticated = co_await connection_->command("AUTHENTICATE " + hex);
        if (!authenticated.ok()) throw std::runtime_error(authenticated.describe());
        // Events begin with this subscription, so streams that opened earlier are missing from the
        // lists.
        auto events = co_await connection_->command("SETEVENTS STREAM");
        if (!events.ok()) throw std::runtime_error(events.describe());
    });
}

TorStreamWatch::~TorStreamWatch() {
    if (connection_) connection_->close();
}

std::vector<WatchedStream> TorStreamWatch::streams() const {
    // The copy is made before the lock is released, so the caller can read it while events keep
    // arriving.
    std::lock_guard lock(state_->mutex);
    return state_->streams;
}

}  // namespace quorl::testing

namespace quorl::testing {

std::vector<std::string> TorStreamWatch::targets() const {
    std::lock_guard lock(state_->mutex);
    return state_->targets;
}

}  // namespace quorl::testing

/*
 * Starts tor, logs in on its control socket, waits for bootstrap and then manages onion services
 * until tor is stopped or lost. start runs the steps in a fixed order: files, child, control
 * connection, authentication, bootstrap; a failure on the way drops the handle, and the destructor
 * ends the child. Later requests go through command, while events and the loss of the connection
 * come back through callbacks that hold weak handles. Polling loops with deadlines do the waiting,
 * and mutex_ guards the state shared between the callbacks, the callers and the blocking pool.
 */
#include "tor/tor_process.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <fmt/format.h>

#include "tor/control_connection.h"
#include "tor/tor_output.h"
#include "tor/tor_child.h"
#include "util/error.h"
#include "util/runtime.h"

namespace quorl::tor {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxUploadedServices = 4096;
constexpr std::size_t kCookieBytes = 32;
constexpr auto kPollInterval = 50ms;
constexpr auto kBootstrapPollInterval = 200ms;

// AUTHENTICATE takes the cookie as hex digits: byte 0x0A becomes "0A", so 32 bytes give 64
// characters.
std::string hex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

}  // namespace

// The pair for the loss report is made here, before connect_control installs the callback that
// uses the sender.
TorProcess::TorProcess(TorConfig config, pid_t pid, std::shared_ptr<TorOutput> output)
    : config_(std::move(config)), output_(std::move(output)), pid_(pid) {
    auto [sender, receiver] = make_oneshot<std::string>(runtime::io().get_executor());
    lost_sender_.emplace(std::move(sender));
    lost_receiver_.emplace(std::move(receiver));
}

// Closing the control connection first lets a tor that accepted TAKEOWNERSHIP end by itself. A
// child that is already reaped must not be signalled, as the system may have given its pid to
// another process.
TorProcess::~TorProcess() {
    if (control_) control_->close();
    bool reaped;
    {
        std::lock_guard lock(mutex_);
        reaped = reaped_;
    }
    // The last handle may go on an I/O thread, and a reap can wait seconds for tor to end: it
    // runs on the blocking pool. Should the process end first, tor follows its owner anyway.
    if (!reaped) asio::post(runtime::blocking_pool(), [pid = pid_] { terminate_and_reap_pid(pid); });
    if (temporary_socket_directory_) {
        std::error_code ignored;
        fs::remove_all(socket_directory_, ignored);
    }
}

asio::awaitable<std::shared_ptr<TorProcess>> TorProcess::start(TorConfig config) {
    // Named lambdas: g++ 12 destroys captures of a temporary inside co_await twice.
    auto prepare = [config] { return prepare_files(config); };
    // Directory and file work blocks, so it is kept off the I/O threads.
    auto prepared = co_await runtime::run_blocking(std::move(prepare));

    std::string binary = "tor";
    if (const char* value = std::getenv("QUORL_TOR_BINARY"); value != nullptr && *value != '\0') binary = value;
    // Both files are named explicitly, so tor does not read the system-wide torrc or its defaults.
    auto spawned = spawn_tor(binary, {"-f", prepared.torrc_path, "--defaults-torrc", prepared.defaults_path});

    auto output = std::make_shared<TorOutput>(spawned.output_fd, config.log_target);
    // Reading begins before the wait for the control socket: a full pipe would stall tor, and its
    // words are needed if the start fails.
    TorOutput::start(output);
    // From here a throw ends tor too: this is the owning handle, and its destructor reaps the
    // child. It must be a shared_ptr before connect_control, which calls weak_from_this.
    auto tor = std::make_shared<TorProcess>(std::move(config), spawned.pid, std::move(output));
    tor->socket_directory_ = prepared.socket_directory;
    tor->temporary_socket_directory_ = prepared.temporary;
    tor->socks_path_ = prepared.socket_directory + "/socks.sock";

    // Stands outside the try block because connect_control already puts tor's exit reason into its
    // errors.
    co_await tor->connect_control(prepared.socket_directory + "/control.sock");
    try {
        co_await tor->authenticate();
        co_await tor->wait_bootstrap();
    } catch (const Error& e) {
        // A dying tor shows up as a lost control connection; its own words say more.
        std::string reason = tor->exit_reason();
        // Gives for example "<error> (tor exited with status 1: <tor's last words>)". If tor has
        // not ended, the reason is empty and the error goes on unchanged.
        if (!reason.empty()) throw Error::text(fmt::format("{} ({})", e.what(), reason));
        throw;
    }
    co_return tor;
}

// Returns an empty string while no exit status is known. waitpid hands out a status once, so the
// first call that gets it stores it, and later calls build their text from the stored copy.
std::string TorProcess::exit_reason() {
    int status;
    pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
    {
        std::lock_guard lock(mutex_);
        if (reaped == pid_) {
            reaped_ = true;
            exit_status_ = status;
        }
        if (!exit_status_) return {};
        status = *exit_status_;
    }
    std::string how = WIFEXITED(status) ? fmt::format("tor exited with status {}", WEXITSTATUS(status))
                                        : fmt::format("tor was killed by signal {}", WTERMSIG(status));
    // Called without mutex_, as TorOutput has its own lock.
    std::string words = output_->reason();
    return words.empty() ? how : fmt::format("{}: {}", how, words);
}

// Tries again every 50 ms until the connection stands, tor ends or start_timeout passes. The
// deadline is checked after the attempt, so at least one attempt is made when the socket exists.
asio::awaitable<void> TorProcess::connect_control(const std::string& control_path) {
    auto deadline = std::chrono::steady_clock::now() + config_.start_timeout;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The callbacks must not own this object: control_ belongs to it, and a strong handle in them
    // would form a cycle that keeps the destructor from running.
    std::weak_ptr<TorProcess> weak = weak_from_this();
    for (;;) {
        // Checked in every round, so a tor that dies on a bad option is reported at once and not
        // after the whole timeout.
        std::string reason = exit_reason();
        if (!reason.empty()) throw Error::text(fmt::format("tor could not start: {}", reason));
        std::error_code ec;
        if (fs::exists(control_path, ec)) {
            try {
                // Named first: g++ 12 destroys by-copy captures of a temporary inside co_await twice.
                auto on_event = [weak](const ControlReply& event) {
                    if (auto self = weak.lock()) self->on_event(event);
                };
                auto on_closed = [weak](const std::string& why) {
                    if (auto self = weak.lock()) self->report_lost(why);
                };
                control_ = co_await ControlConnection::connect(control_path, std::move(on_event),
                                                               std::move(on_closed));
                co_return;
            } catch (const Error&) {
                // tor creates the socket file just before it listens; try again.
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            std::string words = output_->reason();
            throw Error::text(fmt::format("tor did not open its control socket within {} s{}{}",
                                          config_.start_timeout.count(), words.empty() ? "" : ": ", words));
        }
        timer.expires_after(kPollInterval);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// The order is fixed by the protocol: PROTOCOLINFO may come before authentication and names the
// cookie file, while TAKEOWNERSHIP and GETCONF need an authenticated connection.
asio::awaitable<void> TorProcess::authenticate() {
    auto info = co_await command("PROTOCOLINFO 1");
    if (!info.ok()) throw Error::text(fmt::format("tor refused PROTOCOLINFO: {}", info.describe()));
    std::optional<std::string> cookie_file;
    bool cookie_allowed = false;
    for (const auto& line : info.lines) {
        if (!line.text.starts_with("AUTH ")) continue;
        auto words = parse_control_keywords(line.text);
        if (!words) throw Error::text(words.error());
        auto methods = find_keyword(*words, "METHODS").value_or("");
        // Walks the comma-separated list. "COOKIE,SAFECOOKIE" gives "COOKIE", which matches, then
        // "SAFECOOKIE", which does not; after the last item `rest` becomes empty and ends the
        // loop.
        for (std::string_view rest = methods; !rest.empty();) {
            auto comma = rest.find(',');
            if (rest.substr(0, comma) == "COOKIE") cookie_allowed = true;
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
        cookie_file = find_keyword(*words, "COOKIEFILE");
    }
    if (!cookie_allowed || !cookie_file) {
        throw Error::text(fmt::format("tor does not offer cookie authentication: {}", info.describe()));
    }
    std::string path = *cookie_file;
    auto read_cookie = [path] {
        std::ifstream in(path, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The iterators read from the buffer and leave the stream's state alone, so this catches a
        // file that could not be opened. A short file is caught by the size check below.
        if (!in.good() && !in.eof()) throw Error::system(fmt::format("cannot read tor cookie {}", path));
        return bytes;
    };
    auto cookie = co_await runtime::run_blocking(std::move(read_cookie));
    if (cookie.size() != kCookieBytes) {
        throw Error::text(fmt::format("tor cookie {} holds {} bytes, not {}", path, cookie.size(), kCookieBytes));
    }
    auto auth = co_await command("AUTHENTICATE " + hex(cookie));
    if (!auth.ok()) throw Error::text(fmt::format("tor refused authentication: {}", auth.describe()));
    auto own = co_await command("TAKEOWNERSHIP");
    if (!own.ok()) throw Error::text(fmt::format("tor refused TAKEOWNERSHIP: {}", own.describe()));

    // With the network disabled, for example by the included configuration, bootstrap would make
    // no progress until its timeout. A refused GETCONF is ignored, as this check only gives an
    // earlier and clearer error.
    auto network = co_await command("GETCONF DisableNetwork");
    if (network.ok() && !network.lines.empty() && network.lines[0].text == "DisableNetwork=1") {
        throw Error::text("Tor cannot bootstrap: DisableNetwork is set");
    }
}

// Asks for the phase every 200 ms. A finished bootstrap is tested before the deadline, so reaching
// 100 in the last round still counts as success.
asio::awaitable<void> TorProcess::wait_bootstrap() {
    auto& log = log::target(config_.log_target);
    auto deadline = std::chrono::steady_clock::now() + config_.bootstrap_timeout;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // No real progress equals "-1", so the first answer is logged even when it is 0.
    std::string last_progress = "-1";
    std::string summary = "not started";
    std::string warning;
    for (;;) {
        auto reply = co_await command("GETINFO status/bootstrap-phase");
        if (!reply.ok() || reply.lines.empty()) {
            throw Error::text(fmt::format("tor refused GETINFO status/bootstrap-phase: {}", reply.describe()));
        }
        std::string_view text = reply.lines[0].text;
        // The answer reads "status/bootstrap-phase=... PROGRESS=50 ...": cutting through the first
        // '=' removes the key and leaves the keywords.
        if (auto eq = text.find('='); eq != std::string_view::npos) text.remove_prefix(eq + 1);
        auto words = parse_control_keywords(text);
        if (!words) throw Error::text(words.error());
        std::string progress = find_keyword(*words, "PROGRESS").value_or("0");
        // The summary and the warning keep their last known values when an answer lacks them, so
        // the timeout text can still say where tor got stuck.
        summary = find_keyword(*words, "SUMMARY").value_or(summary);
        if (auto w = find_keyword(*words, "WARNING")) warning = *w;
        if (progress != last_progress) {
            log.debug("Tor bootstrap {}%: {}", progress, summary);
            last_progress = progress;
        }
        if (progress == "100") co_return;
        if (std::chrono::steady_clock::now() >= deadline) {
            throw Error::text(fmt::format("Tor bootstrap did not finish within {} s: stuck at {}% ({}){}{}",
                                          config_.bootstrap_timeout.count(), progress, summary,
                                          warning.empty() ? "" : ": ", warning));
        }
        timer.expires_after(kBootstrapPollInterval);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<ControlReply> TorProcess::command(std::string line) {
    if (!control_) throw Error::text("tor control connection is not open");
    // The local handle keeps the connection alive while this coroutine is suspended, whatever
    // happens to the member.
    auto control = control_;
    co_return co_await control->command(std::move(line));
}

// Expects "HS_DESC UPLOADED <service id> ..." and ignores other events. The id goes into
// uploaded_, which wait_descriptor_uploaded polls. The set is bounded: at 4096 entries it is
// emptied before the new one goes in.
void TorProcess::on_event(const ControlReply& event) {
    if (event.lines.empty()) return;
    auto words = parse_control_keywords(event.lines[0].text);
    if (!words || words->size() < 3) return;
    if ((*words)[0].first != "HS_DESC" || (*words)[1].first != "UPLOADED") return;
    std::lock_guard lock(mutex_);
    if (uploaded_.size() >= kMaxUploadedServices) uploaded_.clear();
    uploaded_.insert((*words)[2].first);
}

// Checks the key and the ports before anything is sent, because they are pasted into a command
// line where a space or line break would add arguments or commands.
asio::awaitable<OnionService> TorProcess::add_onion(AddOnionRequest request) {
    if (request.key) {
        auto colon = request.key->find(':');
        bool valid = colon != std::string::npos && colon > 0 && colon + 1 < request.key->size();
        // Letters and digits may stand anywhere, '-' only before the first colon, and the base64
        // signs '+', '/' and '=' only after it. In "ED25519-V3:ab+c=" the colon is at 10, so the
        // '-' at 7 and the '+' at 13 pass; a second colon would fail.
        for (std::size_t i = 0; valid && i < request.key->size(); ++i) {
            char c = (*request.key)[i];
            bool ok = std::isalnum(static_cast<unsigned char>(c)) || (i < colon && c == '-') || i == colon ||
                      (i > colon && (c == '+' || c == '/' || c == '='));
            valid = ok;
        }
        if (!valid) throw Error::text("onion service key is malformed");
    }
    if (request.ports.empty()) throw Error::text("ADD_ONION needs at least one port");
    std::string line = "ADD_ONION " + request.key.value_or("NEW:ED25519-V3");
    for (const auto& port : request.ports) {
        if (port.empty() || !is_plain_path(port)) {
            throw Error::text(fmt::format("onion service port cannot be used: {}", quorl::quoted(port)));
        }
        line += " Port=" + port;
    }
    bool follow;
    {
        std::lock_guard lock(mutex_);
        follow = !following_hs_desc_;
    }
    // Subscribing has to come before ADD_ONION, or an upload reported right after it could be
    // missed. The flag is set only once tor agrees, so a refused attempt is repeated by the next
    // call. The mutex is not held across the co_await.
    if (follow) {
        auto events = co_await command("SETEVENTS HS_DESC");
        if (!events.ok()) throw Error::text(fmt::format("tor refused SETEVENTS HS_DESC: {}", events.describe()));
        std::lock_guard lock(mutex_);
        following_hs_desc_ = true;
    }
    auto reply = co_await command(std::move(line));
    if (!reply.ok()) throw Error::text(reply.describe());
    OnionService service;
    for (const auto& reply_line : reply.lines) {
        std::string_view text = reply_line.text;
        // 10 and 11 are the lengths of "ServiceID=" and "PrivateKey=".
        if (text.starts_with("ServiceID=")) service.service_id = text.substr(10);
        if (text.starts_with("PrivateKey=")) service.private_key = std::string(text.substr(11));
    }
    if (service.service_id.empty()) throw Error::text(fmt::format("tor gave no ServiceID: {}", reply.describe()));
    co_return service;
}

asio::awaitable<void> TorProcess::del_onion(std::string service_id) {
    // The id is checked because it goes unquoted into the command.
    if (service_id.empty() || !is_plain_path(service_id)) throw Error::text("onion service id is malformed");
    auto reply = co_await command("DEL_ONION " + service_id);
    if (!reply.ok()) throw Error::text(reply.describe());
}

// Looks every 50 ms for the id that on_event stores. The set is read before the clock, so an
// upload already reported gives true even with a zero timeout.
asio::awaitable<bool> TorProcess::wait_descriptor_uploaded(std::string service_id,
                                                           std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (uploaded_.contains(service_id)) co_return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        timer.expires_after(kPollInterval);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// Swapping the sender out under the lock lets one caller win: the first reason is sent, and later
// calls find nothing to send. The send happens after the lock is released.
void TorProcess::report_lost(const std::string& reason) {
    std::optional<OneShotSender<std::string>> sender;
    {
        std::lock_guard lock(lost_mutex_);
        sender.swap(lost_sender_);
    }
    if (sender) sender->send(reason);
}

asio::awaitable<std::string> TorProcess::wait_lost() {
    std::optional<std::string> reason = co_await lost_receiver_->receive();
    // The fallback text covers a receive that ends without a value.
    co_return reason.value_or("tor control connection closed");
}

asio::awaitable<void> TorProcess::stop() {
    if (control_) control_->close();
    // The handle in the lambda keeps this object alive until the pool thread is done with it.
    auto self = shared_from_this();
    auto reap = [self] { self->terminate_and_reap(); };
    co_await runtime::run_blocking(std::move(reap));
}

// Runs on a blocking thread. The mutex is released during the wait, which can last over five
// seconds, so on_event and exit_reason are not held up.
void TorProcess::terminate_and_reap() noexcept {
    {
        std::lock_guard lock(mutex_);
        if (reaped_) return;
    }
    // Should exit_reason reap the child just before this, waitpid fails here, no signal is sent
    // and the status stored there stays.
    auto [reaped, status] = terminate_and_reap_pid(pid_);
    std::lock_guard lock(mutex_);
    reaped_ = true;
    if (reaped == pid_) exit_status_ = status;
}

}  // namespace quorl::tor

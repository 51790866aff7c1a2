#include "tor/tor_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <thread>

#include "tor/control_connection.h"
#include "util/error.h"
#include "util/runtime.h"

extern char** environ;

namespace quorl::tor {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// sockaddr_un holds 108 bytes; longer socket paths go to a private temporary directory.
constexpr std::size_t kMaxSocketPathBytes = 100;
constexpr std::size_t kKeptOutputLines = 50;
constexpr std::size_t kMaxUploadedServices = 4096;
constexpr std::size_t kCookieBytes = 32;
constexpr auto kPollInterval = 50ms;
constexpr auto kBootstrapPollInterval = 200ms;
constexpr auto kTermGrace = 5s;

bool has_control_character(std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

// Paths that a torrc line and a "unix:" port can carry without quoting. An unquoted '#' starts
// a comment in a torrc and would cut the line short.
bool is_plain_path(std::string_view text) {
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '#') return false;
    }
    return true;
}

}  // namespace

bool usable_socket_path(std::string_view path) {
    return is_plain_path(path) && path.size() <= kMaxSocketPathBytes;
}

namespace {

void check_torrc_value(std::string_view what, std::string_view value) {
    if (value.empty() || has_control_character(value) || value.find('#') != std::string_view::npos) {
        throw Error::text(fmt::format("{} cannot be used in a torrc: {}", what, quorl::quoted(value)));
    }
}

void make_private_directory(const std::string& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) throw Error::system(fmt::format("cannot create {}: {}", path, ec.message()));
    if (::chmod(path.c_str(), 0700) != 0) {
        throw Error::system(fmt::format("cannot set permissions of {}: {}", path, std::strerror(errno)));
    }
}

std::string hex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

// Where the control and SOCKS sockets live, and the torrc, once the directories exist.
struct Prepared {
    std::string socket_directory;
    bool temporary = false;
    std::string torrc_path;
    std::string defaults_path;
};

Prepared prepare_files(const TorConfig& config) {
    make_private_directory(config.data_directory);
    make_private_directory(config.cache_directory);
    Prepared prepared;
    std::string local = config.data_directory + "/control";
    if (is_plain_path(local) && local.size() + std::string_view("/socks.sock").size() <= kMaxSocketPathBytes) {
        make_private_directory(local);
        prepared.socket_directory = local;
    } else {
        std::string pattern = (fs::temp_directory_path() / "quorl-tor-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw Error::system(fmt::format("cannot create a directory for tor's sockets: {}", std::strerror(errno)));
        }
        prepared.socket_directory = pattern;
        prepared.temporary = true;
    }
    std::error_code ignored;
    fs::remove(prepared.socket_directory + "/control.sock", ignored);
    fs::remove(prepared.socket_directory + "/socks.sock", ignored);

    std::optional<std::string> include;
    if (const char* value = std::getenv("QUORL_TOR_CONFIG"); value != nullptr && *value != '\0') include = value;
    std::string torrc = render_torrc(config, prepared.socket_directory, include, ::getpid());

    prepared.torrc_path = config.data_directory + "/torrc";
    prepared.defaults_path = config.data_directory + "/torrc-defaults";
    for (const auto& [path, text] : {std::pair{prepared.torrc_path, torrc}, std::pair{prepared.defaults_path, std::string()}}) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) throw Error::system(fmt::format("cannot write {}", path));
        ::chmod(path.c_str(), 0600);
    }
    return prepared;
}

struct Spawned {
    pid_t pid;
    int output_fd;
};

// fork + exec with tor's stdout and stderr on a pipe. Exec failures are reported through a
// close-on-exec pipe, so a missing binary is an error here rather than a silent exit.
Spawned spawn_tor(const std::string& binary, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    int output[2];
    int status_pipe[2];
    if (::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(status_pipe, O_CLOEXEC) != 0) {
        throw Error::system(fmt::format("cannot create a pipe for tor: {}", std::strerror(errno)));
    }
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        ::close(output[0]); ::close(output[1]); ::close(status_pipe[0]); ::close(status_pipe[1]);
        if (devnull >= 0) ::close(devnull);
        throw Error::system(fmt::format("cannot start tor: {}", std::strerror(err)));
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        if (devnull >= 0) ::dup2(devnull, 0);
        ::dup2(output[1], 1);
        ::dup2(output[1], 2);
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execvp(argv[0], argv.data());
        int err = errno;
        ssize_t ignored = ::write(status_pipe[1], &err, sizeof err);
        (void)ignored;
        ::_exit(127);
    }
    ::close(output[1]);
    ::close(status_pipe[1]);
    if (devnull >= 0) ::close(devnull);
    int err = 0;
    ssize_t n;
    do {
        n = ::read(status_pipe[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    ::close(status_pipe[0]);
    if (n == static_cast<ssize_t>(sizeof err)) {
        ::close(output[0]);
        int status;
        ::waitpid(pid, &status, 0);
        throw Error::system(fmt::format("cannot run {}: {}", binary, std::strerror(err)));
    }
    return Spawned{pid, output[0]};
}

}  // namespace

// Reads what tor prints, logs it at DEBUG and keeps the last lines for error texts.
class TorOutput {
public:
    TorOutput(int fd, std::string_view target)
        : pipe_(runtime::io().get_executor(), fd), target_(target) {}

    static void start(const std::shared_ptr<TorOutput>& self) {
        auto reader = [self]() -> asio::awaitable<void> { co_await self->read_loop(); };
        asio::co_spawn(self->pipe_.get_executor(), std::move(reader), asio::detached);
    }

    // tor's most telling last words: its last [err] and [warn] lines, else its last line.
    std::string reason() {
        std::lock_guard lock(mutex_);
        // tor's [err] line often only says "see warnings above": give the warning too.
        if (!last_error_.empty() && !last_warning_.empty()) return last_error_ + " " + last_warning_;
        if (!last_error_.empty()) return last_error_;
        if (!last_warning_.empty()) return last_warning_;
        return lines_.empty() ? std::string() : lines_.back();
    }

private:
    asio::awaitable<void> read_loop() {
        std::array<char, 4096> buffer;
        std::string partial;
        for (;;) {
            auto [ec, n] = co_await pipe_.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            partial.append(buffer.data(), n);
            std::size_t newline;
            while ((newline = partial.find('\n')) != std::string::npos) {
                add_line(partial.substr(0, newline));
                partial.erase(0, newline + 1);
            }
            if (partial.size() > 8192) {
                add_line(partial);
                partial.clear();
            }
        }
    }

    void add_line(std::string line) {
        log::target(target_).debug("tor: {}", line);
        // "Dec 15 03:44:47.000 [warn] text": keep the text.
        std::string text = line;
        if (auto mark = line.find("] "); mark != std::string::npos && line.find(" [") < mark) {
            text = line.substr(mark + 2);
        }
        std::lock_guard lock(mutex_);
        if (line.find("[err]") != std::string::npos) last_error_ = text;
        else if (line.find("[warn]") != std::string::npos && line.find("running Tor as root") == std::string::npos) last_warning_ = text;
        lines_.push_back(std::move(text));
        if (lines_.size() > kKeptOutputLines) lines_.pop_front();
    }

    asio::posix::stream_descriptor pipe_;
    std::string_view target_;
    std::mutex mutex_;
    std::deque<std::string> lines_;
    std::string last_error_;
    std::string last_warning_;
};

std::string render_torrc(const TorConfig& config, const std::string& socket_directory,
                         const std::optional<std::string>& include, pid_t owner) {
    check_torrc_value("tor data directory", config.data_directory);
    check_torrc_value("tor cache directory", config.cache_directory);
    if (!is_plain_path(socket_directory)) {
        throw Error::text(fmt::format("tor socket directory cannot be used in a torrc: {}", quorl::quoted(socket_directory)));
    }
    if (include) check_torrc_value("QUORL_TOR_CONFIG", *include);
    std::string out;
    out += "# Written by quorl at every start; edits are lost. Add options through QUORL_TOR_CONFIG.\n";
    out += fmt::format("DataDirectory {}\n", config.data_directory);
    out += fmt::format("CacheDirectory {}\n", config.cache_directory);
    out += fmt::format("ControlSocket unix:{}/control.sock\n", socket_directory);
    out += "CookieAuthentication 1\n";
    out += fmt::format("SocksPort unix:{}/socks.sock ExtendedErrors\n", socket_directory);
    out += fmt::format("__OwningControllerProcess {}\n", owner);
    out += "Log notice stdout\n";
    if (include) out += fmt::format("%include {}\n", *include);
    return out;
}

namespace {

// SIGTERM, a grace period, then SIGKILL, and the wait for the end. Blocks: call it off the I/O
// threads. The waitpid result and status.
std::pair<pid_t, int> terminate_and_reap_pid(pid_t pid) noexcept {
    int status = 0;
    pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == 0) {
        ::kill(pid, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + kTermGrace;
        while ((reaped = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        if (reaped == 0) {
            ::kill(pid, SIGKILL);
            while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
            }
        }
    }
    return {reaped, status};
}

}  // namespace

TorProcess::TorProcess(TorConfig config, pid_t pid, std::shared_ptr<TorOutput> output)
    : config_(std::move(config)), output_(std::move(output)), pid_(pid) {
    auto [sender, receiver] = make_oneshot<std::string>(runtime::io().get_executor());
    lost_sender_.emplace(std::move(sender));
    lost_receiver_.emplace(std::move(receiver));
}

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
    auto prepared = co_await runtime::run_blocking(std::move(prepare));

    std::string binary = "tor";
    if (const char* value = std::getenv("QUORL_TOR_BINARY"); value != nullptr && *value != '\0') binary = value;
    auto spawned = spawn_tor(binary, {"-f", prepared.torrc_path, "--defaults-torrc", prepared.defaults_path});

    auto output = std::make_shared<TorOutput>(spawned.output_fd, config.log_target);
    TorOutput::start(output);
    auto tor = std::make_shared<TorProcess>(std::move(config), spawned.pid, std::move(output));
    tor->socket_directory_ = prepared.socket_directory;
    tor->temporary_socket_directory_ = prepared.temporary;
    tor->socks_path_ = prepared.socket_directory + "/socks.sock";

    co_await tor->connect_control(prepared.socket_directory + "/control.sock");
    try {
        co_await tor->authenticate();
        co_await tor->wait_bootstrap();
    } catch (const Error& e) {
        // A dying tor shows up as a lost control connection; its own words say more.
        std::string reason = tor->exit_reason();
        if (!reason.empty()) throw Error::text(fmt::format("{} ({})", e.what(), reason));
        throw;
    }
    co_return tor;
}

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
    std::string words = output_->reason();
    return words.empty() ? how : fmt::format("{}: {}", how, words);
}

asio::awaitable<void> TorProcess::connect_control(const std::string& control_path) {
    auto deadline = std::chrono::steady_clock::now() + config_.start_timeout;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::weak_ptr<TorProcess> weak = weak_from_this();
    for (;;) {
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

    auto network = co_await command("GETCONF DisableNetwork");
    if (network.ok() && !network.lines.empty() && network.lines[0].text == "DisableNetwork=1") {
        throw Error::text("Tor cannot bootstrap: DisableNetwork is set");
    }
}

asio::awaitable<void> TorProcess::wait_bootstrap() {
    auto& log = log::target(config_.log_target);
    auto deadline = std::chrono::steady_clock::now() + config_.bootstrap_timeout;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::string last_progress = "-1";
    std::string summary = "not started";
    std::string warning;
    for (;;) {
        auto reply = co_await command("GETINFO status/bootstrap-phase");
        if (!reply.ok() || reply.lines.empty()) {
            throw Error::text(fmt::format("tor refused GETINFO status/bootstrap-phase: {}", reply.describe()));
        }
        std::string_view text = reply.lines[0].text;
        if (auto eq = text.find('='); eq != std::string_view::npos) text.remove_prefix(eq + 1);
        auto words = parse_control_keywords(text);
        if (!words) throw Error::text(words.error());
        std::string progress = find_keyword(*words, "PROGRESS").value_or("0");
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
    auto control = control_;
    co_return co_await control->command(std::move(line));
}

void TorProcess::on_event(const ControlReply& event) {
    if (event.lines.empty()) return;
    auto words = parse_control_keywords(event.lines[0].text);
    if (!words || words->size() < 3) return;
    if ((*words)[0].first != "HS_DESC" || (*words)[1].first != "UPLOADED") return;
    std::lock_guard lock(mutex_);
    if (uploaded_.size() >= kMaxUploadedServices) uploaded_.clear();
    uploaded_.insert((*words)[2].first);
}

asio::awaitable<OnionService> TorProcess::add_onion(AddOnionRequest request) {
    if (request.key) {
        auto colon = request.key->find(':');
        bool valid = colon != std::string::npos && colon > 0 && colon + 1 < request.key->size();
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
        if (text.starts_with("ServiceID=")) service.service_id = text.substr(10);
        if (text.starts_with("PrivateKey=")) service.private_key = std::string(text.substr(11));
    }
    if (service.service_id.empty()) throw Error::text(fmt::format("tor gave no ServiceID: {}", reply.describe()));
    co_return service;
}

asio::awaitable<void> TorProcess::del_onion(std::string service_id) {
    if (service_id.empty() || !is_plain_path(service_id)) throw Error::text("onion service id is malformed");
    auto reply = co_await command("DEL_ONION " + service_id);
    if (!reply.ok()) throw Error::text(reply.describe());
}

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
    co_return reason.value_or("tor control connection closed");
}

asio::awaitable<void> TorProcess::stop() {
    if (control_) control_->close();
    auto self = shared_from_this();
    auto reap = [self] { self->terminate_and_reap(); };
    co_await runtime::run_blocking(std::move(reap));
}

void TorProcess::terminate_and_reap() noexcept {
    {
        std::lock_guard lock(mutex_);
        if (reaped_) return;
    }
    auto [reaped, status] = terminate_and_reap_pid(pid_);
    std::lock_guard lock(mutex_);
    reaped_ = true;
    if (reaped == pid_) exit_status_ = status;
}

}  // namespace quorl::tor

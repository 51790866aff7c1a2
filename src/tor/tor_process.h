#pragma once

// A tor daemon run as our own child and driven over its control socket.
//
// Typical use by a role:
//
//   TorConfig config;
//   config.data_directory = home + "/.quorl/node_tor";
//   config.cache_directory = home + "/.quorl/node_tor/cache";
//   config.log_target = log::kTorServer;
//   auto tor = co_await TorProcess::start(config);      // bootstrapped to 100 % or throws
//   auto service = co_await tor->add_onion({.key = stored_key,             // or nullopt: new key
//                                           .ports = {"80,unix:" + path}});
//   // service.private_key is set only when tor generated a new key: store it (0600).
//   co_await tor->wait_descriptor_uploaded(service.service_id, std::chrono::seconds(60));
//   ...
//   co_await tor->stop();                                 // or let the last handle go
//
// Tor is started with a generated torrc (`torrc` in the data directory): DataDirectory,
// CacheDirectory, a cookie-authenticated ControlSocket and a `SocksPort unix:` listener with
// ExtendedErrors, both in a 0700 directory, `__OwningControllerProcess` with our pid, and
// `%include` of QUORL_TOR_CONFIG when that is set. After PROTOCOLINFO and AUTHENTICATE with
// the cookie, TAKEOWNERSHIP makes tor exit as soon as our control connection closes, so no
// tor outlives the role, whatever way the process ends. QUORL_TOR_BINARY overrides `tor`.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tor/control_reply.h"
#include "tor/tor_files.h"
#include "util/log.h"
#include "util/oneshot.h"

namespace quorl::tor {

class ControlConnection;
class TorOutput;

struct AddOnionRequest {
    // "ED25519-V3:<base64>" as returned earlier in OnionService::private_key; absent: new key.
    std::optional<std::string> key;
    // Port mappings as ADD_ONION takes them, for example "80,unix:/home/u/.quorl/node_tor/http.sock"
    // or "80,127.0.0.1:8080". Spaces and control characters are refused.
    std::vector<std::string> ports;
};

struct OnionService {
    std::string service_id;                  // 56 base32 characters, without ".onion"
    std::optional<std::string> private_key;  // "ED25519-V3:<base64>", only for a new key
    std::string onion_address() const { return service_id + ".onion"; }
};

class TorProcess : public std::enable_shared_from_this<TorProcess> {
public:
    // Starts tor and waits for bootstrap. Throws quorl::Error with tor's own reason when tor
    // cannot start, stops, or does not reach 100 % within the timeout (tor is then stopped).
    static boost::asio::awaitable<std::shared_ptr<TorProcess>> start(TorConfig config);

    // Stops tor (if still running) and reaps it; blocks for at most a few seconds.
    ~TorProcess();

    // The private 0700 directory of tor's sockets: the data directory's `control`, or a temporary
    // one when that path cannot be used for sockets. It goes when this object does.
    const std::string& socket_directory() const { return socket_directory_; }
    // Unix socket path of the SOCKS5 listener (ExtendedErrors on, IsolateSOCKSAuth default).
    const std::string& socks_path() const { return socks_path_; }
    pid_t pid() const { return pid_; }  // tor's process id (already reaped after stop)

    // Sends one raw control command (no CRLF) and returns tor's reply whatever its status.
    // Throws Error::text when the control connection is gone.
    boost::asio::awaitable<ControlReply> command(std::string line);

    // ADD_ONION with NEW:ED25519-V3 or the given key. Throws Error::text with tor's reply
    // (for example "512 Invalid key") on refusal. HS_DESC events are followed from here on.
    boost::asio::awaitable<OnionService> add_onion(AddOnionRequest request);

    // DEL_ONION; throws Error::text with tor's reply on refusal.
    boost::asio::awaitable<void> del_onion(std::string service_id);

    // True once tor has reported an `HS_DESC UPLOADED` event for the service (since
    // add_onion), false when `timeout` passes first. A client can reach it from then on.
    boost::asio::awaitable<bool> wait_descriptor_uploaded(std::string service_id,
                                                          std::chrono::milliseconds timeout);

    // Waits until the control connection is gone, because tor ended or closed it or stop() was
    // called, and returns the reason. One waiter at a time.
    boost::asio::awaitable<std::string> wait_lost();

    // Ends tor: closes the control connection (TAKEOWNERSHIP makes tor exit), then SIGTERM,
    // then SIGKILL, and reaps it. Idempotent.
    boost::asio::awaitable<void> stop();

    TorProcess(TorConfig config, pid_t pid, std::shared_ptr<TorOutput> output);

private:
    boost::asio::awaitable<void> connect_control(const std::string& control_path);
    boost::asio::awaitable<void> authenticate();
    boost::asio::awaitable<void> wait_bootstrap();
    void on_event(const ControlReply& event);
    void report_lost(const std::string& reason);
    void terminate_and_reap() noexcept;
    std::string exit_reason();

    TorConfig config_;
    std::string socks_path_;
    std::string socket_directory_;
    bool temporary_socket_directory_ = false;
    std::shared_ptr<TorOutput> output_;
    std::shared_ptr<ControlConnection> control_;
    std::mutex lost_mutex_;  // guards lost_sender_; the sender is used once, from the reader
    std::optional<OneShotSender<std::string>> lost_sender_;
    std::optional<OneShotReceiver<std::string>> lost_receiver_;

    const pid_t pid_;
    std::mutex mutex_;  // guards reaped_, exit_status_, uploaded_, following_hs_desc_
    bool reaped_ = false;
    std::optional<int> exit_status_;  // waitpid status once reaped
    std::set<std::string> uploaded_;
    bool following_hs_desc_ = false;
};

}  // namespace quorl::tor

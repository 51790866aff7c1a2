#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorl::tor {
class ControlConnection;
}

namespace quorl::testing {

// One stream that a tor reported as opened (STREAM ... SUCCEEDED), with the SOCKS credentials
// it came with and the circuit that carries it.
struct WatchedStream {
    std::string circuit;
    std::string target;
    std::string socks_username;
    std::string socks_password;
};

// A second controller on a running tor's control socket, authenticated with tor's cookie,
// that records the streams tor opens from now on. Runs on the shared runtime.
class TorStreamWatch {
public:
    // Throws when the socket cannot be used.
    explicit TorStreamWatch(const std::string& control_socket);
    ~TorStreamWatch();

    std::vector<WatchedStream> streams() const;
    // The target of every stream event from now on, whatever its status (new, failed, ...):
    // what tor was asked for, also when it could not get there.
    std::vector<std::string> targets() const;

private:
    struct State {
        mutable std::mutex mutex;
        std::vector<WatchedStream> streams;
        std::vector<std::string> targets;
    };
    std::shared_ptr<State> state_;
    std::shared_ptr<tor::ControlConnection> connection_;
};

}  // namespace quorl::testing

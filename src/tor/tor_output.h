#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quorl::tor {

// Reads what tor prints, logs it at DEBUG and keeps the last lines for error texts.
class TorOutput {
public:
    // Takes ownership of `fd`, the read end of tor's stdout and stderr.
    TorOutput(int fd, std::string_view target);

    // Starts reading until tor closes its end.
    static void start(const std::shared_ptr<TorOutput>& self);

    // tor's most telling last words: its last [err] and [warn] lines, else its last line.
    std::string reason();

private:
    boost::asio::awaitable<void> read_loop();
    void add_line(std::string line);

    boost::asio::posix::stream_descriptor pipe_;
    std::string_view target_;
    std::mutex mutex_;
    std::deque<std::string> lines_;
    std::string last_error_;
    std::string last_warning_;
};

}  // namespace quorl::tor

/*
 * Drains the child's output pipe on the I/O executor, splits it into lines and remembers those
 * that best explain a failure. start launches read_loop, which feeds add_line until the pipe ends
 * or fails. reason may be called from another thread meanwhile, so the mutex guards the stored
 * lines.
 */
#include "tor/tor_output.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/log.h"
#include "util/runtime.h"

namespace quorl::tor {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kKeptOutputLines = 50;

}  // namespace

TorOutput::TorOutput(int fd, std::string_view target)
    : pipe_(runtime::io().get_executor(), fd), target_(target) {}

void TorOutput::start(const std::shared_ptr<TorOutput>& self) {
    // The captured handle keeps the object and its pipe alive for as long as the loop runs, even
    // after the owner has let go.
    auto reader = [self]() -> asio::awaitable<void> { co_await self->read_loop(); };
    asio::co_spawn(self->pipe_.get_executor(), std::move(reader), asio::detached);
}

std::string TorOutput::reason() {
    std::lock_guard lock(mutex_);
    // tor's [err] line often only says "see warnings above": give the warning too.
    if (!last_error_.empty() && !last_warning_.empty()) return last_error_ + " " + last_warning_;
    if (!last_error_.empty()) return last_error_;
    if (!last_warning_.empty()) return last_warning_;
    return lines_.empty() ? std::string() : lines_.back();
}

asio::awaitable<void> TorOutput::read_loop() {
    std::array<char, 4096> buffer;
    std::string partial;
    for (;;) {
        auto [ec, n] = co_await pipe_.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        partial.append(buffer.data(), n);
        std::size_t newline;
        // One read may hold several lines or part of one: "a\nb\nc" gives the lines "a" and "b",
        // and "c" waits in `partial` for the next read.
        while ((newline = partial.find('\n')) != std::string::npos) {
            add_line(partial.substr(0, newline));
            partial.erase(0, newline + 1);
        }
        // Bounds the memory taken by output without line breaks: what has piled up goes out as one
        // line.
        if (partial.size() > 8192) {
            add_line(partial);
            partial.clear();
        }
    }
}

void TorOutput::add_line(std::string line) {
    log::target(target_).debug("tor: {}", line);
    // "Dec 15 03:44:47.000 [warn] text": keep the text.
    std::string text = line;
    // The " [" has to come before the "] ", so a line without a severity tag is kept whole.
    if (auto mark = line.find("] "); mark != std::string::npos && line.find(" [") < mark) {
        text = line.substr(mark + 2);
    }
    std::lock_guard lock(mutex_);
    // The severity is looked up in the full line, as `text` has lost its tag. The warning about
    // running as root is passed over, or it could replace the one that explains a failure.
    if (line.find("[err]") != std::string::npos) last_error_ = text;
    else if (line.find("[warn]") != std::string::npos && line.find("running Tor as root") == std::string::npos) last_warning_ = text;
    lines_.push_back(std::move(text));
    if (lines_.size() > kKeptOutputLines) lines_.pop_front();
}

}  // namespace quorl::tor

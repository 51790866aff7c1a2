/*
 * Checks what read_frame returns for whole, oversized and cut-off frames, and that it consumes no
 * byte beyond the frame. Each case goes through read_one(), which sends raw bytes over a connected
 * pair of local sockets, runs the read as a coroutine, then drains the socket to see what was
 * left.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <vector>

#include "network/wire/frame.h"

namespace quorl::network {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

// Only the length prefix, so a case can announce a body that is missing or shorter than promised.
std::string header(std::uint32_t n) {
    auto h = frame_header(n);
    return std::string(reinterpret_cast<const char*>(h.data()), h.size());
}

// Writes `bytes` into one end (closing it afterwards when `close`), reads one frame from the
// other, then reads whatever is left, to see what read_frame consumed.
struct Outcome {
    FrameRead read;
    std::string left;
};
Outcome read_one(const std::string& bytes, bool close) {
    asio::io_context io;
    Socket writer(io), reader(io);
    asio::local::connect_pair(writer, reader);
    // Blocks until the kernel has taken every byte, and nobody reads yet, so a case must fit the
    // socket's buffering; the largest here is 4 + 10000 + 4 = 10008 bytes.
    asio::write(writer, asio::buffer(bytes));
    if (close) writer.close();
    std::optional<FrameRead> read;
    asio::co_spawn(io, read_frame(reader), [&](std::exception_ptr e, FrameRead r) {
        ASSERT_FALSE(e);
        read = std::move(r);
    });
    // Returns once the coroutine has finished, since nothing else is queued on io.
    io.run();
    // The blocking loop below ends only on an error, here end of stream, so the writer must be
    // closed by now.
    if (!close) writer.close();
    std::string left;
    boost::system::error_code ec;
    char buf[4096];
    for (;;) {
        std::size_t n = reader.read_some(asio::buffer(buf), ec);
        if (ec) break;
        left.append(buf, n);
    }
    return {std::move(*read), left};
}

TEST(FrameStream, ReadOutcomes) {
    const std::string body10000(10000, 'a');
    struct Case {
        std::string name;
        std::string bytes;
        bool close;
        std::size_t index;  // FrameRead alternative
        std::string body;
        std::string left;
    };
    // Trailing "next" or "untouched" shows reading ahead: it must come back whole in left. A close
    // gives alternative 1 before the length is complete and 4 once the body is due.
    const std::vector<Case> cases = {
        {"limit is accepted", header(10000) + body10000 + "next", false, 0, body10000, "next"},
        {"over the limit reads no body byte", header(10001) + "untouched", false, 3, "", "untouched"},
        {"zero length reads nothing", header(0) + "next", false, 0, "", "next"},
        {"close before any byte", "", true, 1, "", ""},
        {"close inside the length", std::string("\0\0", 2), true, 1, "", ""},
        {"close inside the body", header(10) + "abc", true, 4, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome out = read_one(c.bytes, c.close);
        // Must stop the test on a mismatch, as std::get below throws for the wrong alternative.
        ASSERT_EQ(out.read.index(), c.index);
        if (c.index == 0) {
            EXPECT_EQ(std::get<FrameBody>(out.read).bytes, c.body);
        }
        if (c.index == 3) {
            EXPECT_EQ(std::get<FrameTooLarge>(out.read).length, 10001u);
        }
        EXPECT_EQ(out.left, c.left);
    }
}

}  // namespace
}  // namespace quorl::network

/*
 * Checks that FrameBuffer cuts a byte stream into the same frames whatever the size of the reads
 * that deliver it. feed() plays the connection: it drains the buffer with next(), and copies in
 * another chunk through prepare() and commit() only when no whole frame is left. The test runs
 * each stream at several chunk sizes and compares the bodies, the too-large flag and the state at
 * the end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "network/wire/frame.h"
#include "network/wire/frame_buffer.h"

namespace quorl::network {
namespace {

struct Fed {
    std::vector<std::string> bodies;
    bool too_large = false;
    bool inside_at_end = false;  // a length buffered whose body has not all come
};

// Feeds `bytes` in chunks of `chunk`, taking every frame as soon as it is whole.
Fed feed(const std::string& bytes, std::size_t chunk) {
    Fed fed;
    FrameBuffer buffer;
    std::size_t offset = 0;
    for (;;) {
        FrameSplit split = buffer.next();
        if (auto* frame = std::get_if<FrameSplitFrame>(&split)) {
            fed.bodies.emplace_back(frame->body);
            // Draining before reading more is what keeps the size bound below: at most a partial
            // frame remains when the next chunk arrives.
            continue;
        }
        if (std::holds_alternative<FrameSplitTooLarge>(split)) {
            fed.too_large = true;
            break;
        }
        // Tested only after next() found nothing, so frames completed by the last chunk are still
        // collected.
        if (offset == bytes.size()) break;
        const std::size_t n = std::min(chunk, bytes.size() - offset);
        // Room is asked for a full chunk even when fewer bytes remain; commit(n) counts only those
        // copied.
        auto room = buffer.prepare(chunk);
        std::memcpy(room.data(), bytes.data() + offset, n);
        buffer.commit(n);
        offset += n;
        // Never more than one partial frame and the chunk just read.
        EXPECT_LE(buffer.buffered(), kFrameHeaderBytes + kMaxFrameBytes + chunk);
    }
    fed.inside_at_end = buffer.inside_frame();
    return fed;
}

TEST(FrameBuffer, ChunkedBytesGiveTheFramesOfTheWhole) {
    const std::string big(kMaxFrameBytes, 'z');
    const std::string stream = make_frame("") + make_frame("hello") + make_frame(big) + make_frame("x");
    const std::vector<std::string> all = {"", "hello", big, "x"};
    // The explicit 4 keeps the leading NULs, and "after" is a separate literal because \x11 would
    // otherwise absorb its hex digits.
    const std::string over = make_frame("ok") + std::string("\0\0\x27\x11", 4) + "after";  // 10001
    struct Case {
        std::string name;
        std::string bytes;
        std::vector<std::string> bodies;
        bool too_large;
        bool inside_at_end;
    };
    // Cutting the "tail" frame at 6 leaves its 4 length bytes and "ta", so the end is inside a
    // frame; two length bytes alone are not.
    const std::vector<Case> cases = {
        {"whole frames", stream, all, false, false},
        {"a length without its body", stream + make_frame("tail").substr(0, 6), all, false, true},
        {"half a length", stream + std::string("\0\0", 2), all, false, false},
        {"too large stops after the frames before it", over, {"ok"}, true, true},
    };
    for (const auto& c : cases) {
        for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, std::size_t{16384}}) {
            SCOPED_TRACE(c.name + ", chunks of " + std::to_string(chunk));
            Fed fed = feed(c.bytes, chunk);
            EXPECT_EQ(fed.bodies, c.bodies);
            EXPECT_EQ(fed.too_large, c.too_large);
            EXPECT_EQ(fed.inside_at_end, c.inside_at_end);
        }
    }
}

}  // namespace
}  // namespace quorl::network

#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "network/wire/frame.h"

namespace quorl::network {

// Bytes read from a stream and not yet taken as frames, split with split_frame. A reader reads
// into prepare(), commits what arrived and takes frames with next() until it needs more. Holds
// at most one partial frame plus the room last prepared.
class FrameBuffer {
public:
    // Room for up to `bytes` more at the end; valid until the next call of any member.
    std::span<char> prepare(std::size_t bytes);
    // `bytes` of the prepared room now hold data.
    void commit(std::size_t bytes);

    // The first whole frame buffered, taken out (its body stays valid until prepare), or
    // why there is none. Too large stays the answer: the stream cannot be split past it.
    FrameSplit next(std::uint32_t max_body = kMaxFrameBytes);

    std::size_t buffered() const { return end_ - start_; }
    // A length has arrived whose body has not yet all arrived.
    bool inside_frame() const { return buffered() >= kFrameHeaderBytes; }

private:
    std::string bytes_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

}  // namespace quorl::network

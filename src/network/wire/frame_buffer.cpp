#include "network/wire/frame_buffer.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace quorl::network {

std::span<char> FrameBuffer::prepare(std::size_t bytes) {
    if (start_ > 0) {
        // Moves the partial frame to the front, so the buffer never grows past one frame and a read.
        std::memmove(bytes_.data(), bytes_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    if (bytes_.size() < end_ + bytes) bytes_.resize(end_ + bytes);
    return {bytes_.data() + end_, bytes};
}

void FrameBuffer::commit(std::size_t bytes) { end_ = std::min(end_ + bytes, bytes_.size()); }

FrameSplit FrameBuffer::next(std::uint32_t max_body) {
    FrameSplit split = split_frame(std::string_view(bytes_.data() + start_, end_ - start_), max_body);
    if (auto* frame = std::get_if<FrameSplitFrame>(&split)) {
        start_ += frame->consumed;
        if (start_ == end_) start_ = end_ = 0;
    }
    return split;
}

}  // namespace quorl::network

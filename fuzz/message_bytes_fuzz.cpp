// The message block decoder never crashes on any input, and what the encoder writes for a
// decoded message decodes back to the same message.
#include <cstdint>
#include <cstdlib>

#include "data/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorl::data;
    auto decoded = from_bytes(ByteView(data, size));
    if (!decoded) return 0;
    if (size != MESSAGE_SIZE) std::abort();
    auto again = from_bytes(to_bytes(decoded.value()));
    if (!again || !(again.value() == decoded.value())) std::abort();
    return 0;
}

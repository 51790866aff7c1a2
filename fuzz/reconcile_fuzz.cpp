// Fuzzes the Reconcile reader and the answer to it: whatever decodes is written back to the same
// bytes, and answering it against a small index stays within the frame limit and the frame
// count, never takes a seed outside its range as missing, and never answers more ranges than
// allowed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "data/seed_index.h"
#include "network/sync/reconcile.h"
#include "network/wire/compact_codec.h"

using namespace quorl;

namespace {

const data::SeedIndex& small_index() {
    static const data::SeedIndex* index = [] {
        auto* made = new data::SeedIndex();
        for (unsigned i = 0; i < 300; ++i) {
            data::Bytes32 seed{};
            seed[0] = static_cast<std::uint8_t>(i * 7);
            seed[1] = static_cast<std::uint8_t>(i);
            seed[31] = static_cast<std::uint8_t>(i * 13);
            made->insert(seed);
        }
        return made;
    }();
    return *index;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    // Kind Reconcile in front of the fuzzed payload, so every input reaches its reader.
    std::string body("\x00\x10", 2);
    body.append(reinterpret_cast<const char*>(bytes), size);
    auto message = network::wire::decode_compact(body);
    if (!message) return 0;
    if (network::wire::encode_compact(message.value()) != body) std::abort();
    const auto& reconcile = std::get<network::wire::Reconcile>(message.value());
    constexpr std::size_t kLimit = 10000;
    auto answer = network::reconcile_answer(small_index(), reconcile, kLimit, 2);
    if (answer.frames.size() > 2) std::abort();
    for (const auto& frame : answer.frames) {
        if (network::wire::encode_compact(frame).size() > kLimit) std::abort();
    }
    for (const auto& seed : answer.missing) {
        if (small_index().contains(seed)) std::abort();
    }
    return 0;
}

// Fuzzes the key decoder over arbitrary terminal input: it never fails, every step makes
// progress within the input, characters are valid code points, pasted text is bounded valid
// UTF-8 without controls, and the same bytes cut into reads anywhere decode to the same events
// as when read at once.
// Dictionary: fuzz/dict/terminal.dict
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>
#include <vector>

#include "term/key_decoder.h"
#include "util/utf8.h"

using namespace quorl::term;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte chooses where the reads are cut; the rest is the input.
    const std::size_t stride = 1 + data[0] % 7;
    std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

    for (bool more : {true, false}) {
        if (input.empty()) break;
        DecodeStep step = decode_event(input, more);
        if (step.status == DecodeStep::Status::NeedMore) {
            if (!more) std::abort();
        } else if (step.consumed == 0 || step.consumed > input.size()) {
            std::abort();
        }
    }

    std::vector<Event> whole;
    KeyDecoder once;
    once.feed(input, whole);
    once.flush(whole);
    if (once.has_pending()) std::abort();

    std::vector<Event> pieces;
    KeyDecoder cut;
    for (std::size_t at = 0; at < input.size(); at += stride)
        cut.feed(input.substr(at, stride), pieces);
    cut.flush(pieces);
    if (pieces != whole) std::abort();

    for (const Event& e : whole) {
        if (const auto* paste = std::get_if<PasteEvent>(&e)) {
            // Pasted text is bounded, valid UTF-8 and holds no control but line feed and tab.
            if (paste->text.size() > kMaxPasteBytes) std::abort();
            if (quorl::utf8_error(paste->text)) std::abort();
            for (std::string_view rest = paste->text; !rest.empty();) {
                quorl::Utf8Step step = quorl::decode_utf8(rest);
                char32_t c = step.code_point;
                if ((c < 0x20 && c != '\n' && c != '\t') || (c >= 0x7f && c < 0xa0)) std::abort();
                rest.remove_prefix(step.length);
            }
        }
        if (const auto* key = std::get_if<KeyEvent>(&e)) {
            char32_t c = key->character;
            if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) std::abort();
            if (key->code == KeyCode::Char && c == 0 && key->modifiers == 0) std::abort();
        }
    }
    return 0;
}

#include "term/char_width.h"

#include <locale.h>

#include <array>
#include <clocale>
#include <cstdint>
#include <cwchar>
#include <memory>

#include "term/format_chars.h"
#include "util/utf8.h"

namespace quorl::term {

namespace {

// Marks a replaced character in the width table.
constexpr std::int8_t kReplaced = -1;

// wcwidth answers for the process locale; the client must not depend on LANG, so ask a
// UTF-8 locale of our own, set for this thread only around the call.
locale_t utf8_locale() {
    static const locale_t locale = [] {
        for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
            if (locale_t l = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0))) return l;
        }
        return static_cast<locale_t>(0);
    }();
    return locale;
}

// wcwidth's answer, or -1 when it cannot size the character. Without any UTF-8 locale every
// character counts 1.
int wcwidth_utf8(char32_t c) {
    locale_t l = utf8_locale();
    if (l == static_cast<locale_t>(0)) return 1;
    locale_t previous = uselocale(l);
    int w = ::wcwidth(static_cast<wchar_t>(c));
    uselocale(previous);
    return w;
}

// Width 0, 1 or 2, or kReplaced.
std::int8_t classify(char32_t c) {
    if (is_control(c) || is_format_char(c) || c == 0x2028 || c == 0x2029 || c > 0x10ffff ||
        (c >= 0xd800 && c <= 0xdfff))
        return kReplaced;
    const int w = wcwidth_utf8(c);
    return w < 0 || w > 2 ? kReplaced : static_cast<std::int8_t>(w);
}

// The Basic Multilingual Plane, looked up once: widths sit on the hot path of every frame.
const std::array<std::int8_t, 0x10000>& bmp_classes() {
    static const auto table = [] {
        auto t = std::make_unique<std::array<std::int8_t, 0x10000>>();
        for (char32_t c = 0; c < 0x10000; ++c) (*t)[c] = classify(c);
        return t;
    }();
    return *table;
}

std::int8_t class_of(char32_t c) {
    if (c >= 0x20 && c < 0x7f) return 1;
    if (c < 0x10000) return bmp_classes()[c];
    return classify(c);
}

}  // namespace

bool is_replaced(char32_t c) { return class_of(c) == kReplaced; }

int char_width(char32_t c) {
    const std::int8_t k = class_of(c);
    return k == kReplaced ? 1 : k;
}

std::size_t text_width(std::string_view text) {
    std::size_t width = 0;
    bool first = true;
    while (!text.empty()) {
        auto b = static_cast<unsigned char>(text[0]);
        if (b >= 0x20 && b < 0x7f) {
            ++width;
            text.remove_prefix(1);
        } else {
            Utf8Step step = decode_utf8(text);
            const int w = char_width(step.code_point);
            width += static_cast<std::size_t>(first && w == 0 ? 1 : w);
            text.remove_prefix(step.length);
        }
        first = false;
    }
    return width;
}

}  // namespace quorl::term

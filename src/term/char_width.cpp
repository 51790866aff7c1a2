#include "term/char_width.h"

#include <locale.h>

#include <array>
#include <clocale>
#include <cstdint>
#include <cwchar>
#include <memory>

#include "util/utf8.h"

namespace quorl::term {

namespace {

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

int width_from_locale(char32_t c) {
    locale_t l = utf8_locale();
    if (l == static_cast<locale_t>(0)) return 1;
    locale_t previous = uselocale(l);
    int w = ::wcwidth(static_cast<wchar_t>(c));
    uselocale(previous);
    return w < 0 ? 1 : w;
}

// The Basic Multilingual Plane, looked up once: widths sit on the hot path of every frame.
const std::array<std::int8_t, 0x10000>& bmp_widths() {
    static const auto table = [] {
        auto t = std::make_unique<std::array<std::int8_t, 0x10000>>();
        for (char32_t c = 0; c < 0x10000; ++c) {
            (*t)[c] = static_cast<std::int8_t>(is_control(c) ? 1 : width_from_locale(c));
        }
        return t;
    }();
    return *table;
}

}  // namespace

int char_width(char32_t c) {
    if (c >= 0x20 && c < 0x7f) return 1;
    if (c < 0x10000) return bmp_widths()[c];
    if (c > 0x10ffff) return 1;
    return width_from_locale(c);
}

std::size_t text_width(std::string_view text) {
    std::size_t width = 0;
    while (!text.empty()) {
        auto b = static_cast<unsigned char>(text[0]);
        if (b >= 0x20 && b < 0x7f) {
            ++width;
            text.remove_prefix(1);
            continue;
        }
        Utf8Step step = decode_utf8(text);
        width += static_cast<std::size_t>(char_width(step.code_point));
        text.remove_prefix(step.length);
    }
    return width;
}

}  // namespace quorl::term

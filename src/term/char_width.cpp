#include "term/char_width.h"

#include <locale.h>

#include <array>
#include <clocale>
#include <cstdint>
#include <cwchar>
#include <memory>

#include <utf8proc.h>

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

// The cluster break class of a character is plain when it neither joins the one before it nor
// holds on to the one after it (Other, Control, CR, LF): most text, and every CJK ideograph.
bool is_plain_for_breaks(char32_t c) {
    const auto k = utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->boundclass;
    return k == UTF8PROC_BOUNDCLASS_OTHER || k == UTF8PROC_BOUNDCLASS_CONTROL ||
           k == UTF8PROC_BOUNDCLASS_CR || k == UTF8PROC_BOUNDCLASS_LF;
}

bool is_pictographic_property(char32_t c) {
    const auto k = utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->boundclass;
    return k == UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC || k == UTF8PROC_BOUNDCLASS_E_ZWG;
}

// Per character of the Basic Multilingual Plane: its width class in the low bits, kNotPlain
// when a cluster break next to it needs the full rules, kPictographic for emoji-like symbols.
constexpr std::uint8_t kNotPlain = 0x10;
constexpr std::uint8_t kPictographic = 0x20;
constexpr std::uint8_t kWidthMask = 0x0f;
constexpr std::uint8_t kReplacedEntry = 0x0f;

// The Basic Multilingual Plane, looked up once: widths sit on the hot path of every frame.
const std::array<std::uint8_t, 0x10000>& bmp_entries() {
    static const auto table = [] {
        auto t = std::make_unique<std::array<std::uint8_t, 0x10000>>();
        for (char32_t c = 0; c < 0x10000; ++c) {
            const std::int8_t k = classify(c);
            std::uint8_t entry = k == kReplaced ? kReplacedEntry : static_cast<std::uint8_t>(k);
            if (!is_plain_for_breaks(c)) entry |= kNotPlain;
            if (is_pictographic_property(c)) entry |= kPictographic;
            (*t)[c] = entry;
        }
        return t;
    }();
    return *table;
}

std::int8_t class_of(char32_t c) {
    if (c >= 0x20 && c < 0x7f) return 1;
    if (c < 0x10000) {
        const std::uint8_t w = bmp_entries()[c] & kWidthMask;
        return w == kReplacedEntry ? kReplaced : static_cast<std::int8_t>(w);
    }
    return classify(c);
}

bool plain_for_breaks(char32_t c) {
    if (c < 0x80) return true;
    if (c < 0x10000) return (bmp_entries()[c] & kNotPlain) == 0;
    return is_plain_for_breaks(c);
}

constexpr std::string_view kReplacementBytes = "\xef\xbf\xbd";
constexpr char32_t kZeroWidthJoiner = 0x200d;
constexpr char32_t kTextPresentation = 0xfe0e;
constexpr char32_t kEmojiPresentation = 0xfe0f;
constexpr char32_t kCombiningKeycap = 0x20e3;

bool is_extended_pictographic(char32_t c) {
    if (c < 0x80) return false;
    if (c < 0x10000) return (bmp_entries()[c] & kPictographic) != 0;
    return is_pictographic_property(c);
}
bool is_regional_indicator(char32_t c) { return c >= 0x1f1e6 && c <= 0x1f1ff; }
bool is_skin_tone(char32_t c) { return c >= 0x1f3fb && c <= 0x1f3ff; }
bool is_keycap_base(char32_t c) { return (c >= '0' && c <= '9') || c == '#' || c == '*'; }
// Marks that sit on their character (nonspacing, enclosing): the ones that can stack.
bool is_stacking_mark(char32_t c) {
    const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return category == UTF8PROC_CATEGORY_MN || category == UTF8PROC_CATEGORY_ME;
}

// The next character of `text` from `at` when it is valid; nothing at the end or for bad bytes.
bool peek(std::string_view text, std::size_t at, char32_t& c, std::size_t& length) {
    if (at >= text.size()) return false;
    const auto b = static_cast<unsigned char>(text[at]);
    if (b < 0x80) {
        c = b;
        length = 1;
        return true;
    }
    const Utf8Step step = decode_utf8(text.substr(at));
    if (!step.valid) return false;
    c = step.code_point;
    length = step.length;
    return true;
}

}  // namespace

bool is_replaced(char32_t c) { return class_of(c) == kReplaced; }

int char_width(char32_t c) {
    const std::int8_t k = class_of(c);
    return k == kReplaced ? 1 : k;
}

Cluster next_cluster(std::string_view text, std::string* symbol) {
    char32_t first = 0;
    std::size_t length = 0;
    if (!peek(text, 0, first, length) || is_replaced(first)) {
        const std::size_t bad = length > 0 ? length : decode_utf8(text).length;
        if (symbol) symbol->assign(kReplacementBytes);
        return {bad, 1, false};
    }
    const int first_width = char_width(first);
    if (symbol) symbol->assign(first_width == 0 ? kReplacementBytes : text.substr(0, length));

    Cluster cluster{length, first_width == 0 ? 1 : first_width, false};
    int extra_width = 0;    // columns of later characters that take space of their own
    std::size_t marks = 0;  // stacking marks kept
    bool emoji = false;     // a sequence terminals draw as one 2-column emoji
    bool varies = false;    // some other reason terminals may disagree
    bool full = false;      // the cell holds all it may; the rest of the cluster is dropped
    const bool pictographic = is_extended_pictographic(first);
    if ((pictographic && first_width == 1) || is_regional_indicator(first)) varies = true;

    utf8proc_int32_t state = 0;
    char32_t previous = first;
    for (;;) {
        char32_t next = 0;
        std::size_t next_length = 0;
        if (!peek(text, cluster.length, next, next_length) || next < 0x80) break;
        if (plain_for_breaks(previous) && plain_for_breaks(next)) break;
        if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(previous),
                                             static_cast<utf8proc_int32_t>(next), &state))
            break;
        if (next == kZeroWidthJoiner) {
            // Kept only where it joins two emoji; elsewhere it is a format character like any
            // other and goes to a cell of its own as U+FFFD.
            char32_t after = 0;
            std::size_t after_length = 0;
            if (!peek(text, cluster.length + next_length, after, after_length) || !is_extended_pictographic(after))
                break;
        } else if (is_replaced(next)) {
            break;
        }
        bool keep = true;
        if (next == kEmojiPresentation) {
            if (pictographic || is_keycap_base(first)) emoji = true;
            varies = true;
        } else if (next == kTextPresentation) {
            varies = true;
        } else if (next == kCombiningKeycap) {
            if (is_keycap_base(first)) emoji = true;
            varies = true;
        } else if (is_skin_tone(next) || (is_regional_indicator(next) && is_regional_indicator(first)) ||
                   (previous == kZeroWidthJoiner && is_extended_pictographic(next))) {
            emoji = true;
        } else if (next != kZeroWidthJoiner) {
            const int w = char_width(next);
            if (w > 0) {
                extra_width += w;
                varies = true;
            } else if (is_stacking_mark(next)) {
                keep = ++marks <= kMaxMarksPerCell;
            }
        }
        if (symbol && keep && !full) {
            if (symbol->size() + next_length <= kMaxCellBytes) {
                symbol->append(text.substr(cluster.length, next_length));
            } else {
                full = true;
            }
        }
        cluster.length += next_length;
        previous = next;
    }
    if (symbol) {
        // A sequence cut short must not end in a joiner that would join what follows.
        while (symbol->size() >= 3 && symbol->compare(symbol->size() - 3, 3, "\xe2\x80\x8d") == 0)
            symbol->resize(symbol->size() - 3);
    }
    if (emoji) {
        cluster.width = 2;
    } else {
        cluster.width = std::min(2, cluster.width + extra_width);
    }
    cluster.uncertain = emoji || varies;
    return cluster;
}

std::size_t text_width(std::string_view text) {
    std::size_t width = 0;
    while (!text.empty()) {
        auto b = static_cast<unsigned char>(text[0]);
        if (b >= 0x20 && b < 0x7f && (text.size() == 1 || static_cast<unsigned char>(text[1]) < 0x80)) {
            ++width;
            text.remove_prefix(1);
        } else {
            const Cluster c = next_cluster(text);
            width += static_cast<std::size_t>(c.width);
            text.remove_prefix(c.length);
        }
    }
    return width;
}

}  // namespace quorl::term

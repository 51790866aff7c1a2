/*
 * Splits a stream of terminal bytes into key, mouse, focus and paste events. Bytes are appended to
 * a pending buffer, and a loop decodes one step at a time from its front: each step reports an
 * event, drops bytes or asks to wait, and what it did not consume stays for the next read. While a
 * paste is open the loop collects text up to the end marker instead of decoding keys. A feed lets
 * unfinished sequences wait, while a flush resolves the held bytes and closes an open paste.
 */
#include "term/key_decoder.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "util/utf8.h"

namespace quorl::term {

namespace {

constexpr char kEsc = '\x1b';
// Numbers in parameters saturate here; nothing we read needs more.
constexpr std::uint32_t kMaxParameter = 0x10ffff;
constexpr std::size_t kMaxParameters = 8;
constexpr Modifiers kKnownModifiers = kShift | kAlt | kControl | kSuper;

DecodeStep event(std::size_t consumed, Event e) {
    return {DecodeStep::Status::Event, consumed, std::move(e)};
}
DecodeStep skip(std::size_t consumed) {
    return {DecodeStep::Status::Skip, consumed, {}};
}
// Consumes nothing, so the bytes stay pending and are decoded again from the start with the next
// read.
DecodeStep need_more() {
    return {DecodeStep::Status::NeedMore, 0, {}};
}
// An unfinished sequence with nothing more to come: its ESC is the Esc key and the bytes
// after it are decoded on their own.
DecodeStep lone_escape() {
    return event(1, KeyEvent::key(KeyCode::Esc));
}

// A C0 control byte or a printable ASCII character as a key.
KeyEvent ascii_key(std::uint8_t b, Modifiers extra = kNoModifiers) {
    // These come before the ranges below, which would otherwise turn Tab (0x09) into Ctrl+i and CR
    // (0x0d) into Ctrl+m.
    switch (b) {
        case '\r':
            return KeyEvent::key(KeyCode::Enter, extra);
        case '\t':
            return KeyEvent::key(KeyCode::Tab, extra);
        case 0x7f:
        case 0x08:
            return KeyEvent::key(KeyCode::Backspace, extra);
        case 0x1b:
            return KeyEvent::key(KeyCode::Esc, extra);
        case 0x00:
            return KeyEvent::ch(U' ', extra | kControl);
        default:
            break;
    }
    if (b >= 0x01 && b <= 0x1a) return KeyEvent::ch(U'a' + (b - 1), extra | kControl);
    // 0x1c to 0x1f become Ctrl+4 to Ctrl+7: 0x1e gives '4' + 2, which is Ctrl+6.
    if (b >= 0x1c && b <= 0x1f) return KeyEvent::ch(U'4' + (b - 0x1c), extra | kControl);
    if (b >= 'A' && b <= 'Z') return KeyEvent::ch(b, extra | kShift);
    return KeyEvent::ch(b, extra);
}

// A key named by a code point in the CSI u and CSI 27;m;k~ forms.
KeyEvent coded_key(std::uint32_t code, Modifiers mods) {
    switch (code) {
        case 13:
            return KeyEvent::key(KeyCode::Enter, mods);
        case 9:
            return (mods & kShift) ? KeyEvent::key(KeyCode::BackTab, mods)
                                   : KeyEvent::key(KeyCode::Tab, mods);
        case 27:
            return KeyEvent::key(KeyCode::Esc, mods);
        case 127:
        case 8:
            return KeyEvent::key(KeyCode::Backspace, mods);
        default:
            break;
    }
    if (code < 0x20) return ascii_key(static_cast<std::uint8_t>(code), mods);
    if (code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return KeyEvent::ch(kReplacementChar, mods);
    return KeyEvent::ch(static_cast<char32_t>(code), mods);
}

// The xterm modifier parameter: 1 + a bit set.
Modifiers modifier_parameter(std::uint32_t value) {
    if (value < 1) return kNoModifiers;
    // A value of 6 leaves 5, the bits 1 and 4; bits outside the four known modifiers are masked
    // off.
    return static_cast<Modifiers>((value - 1) & kKnownModifiers);
}

// Button byte and 1-based cell of a mouse report.
MouseEvent mouse_event(std::uint32_t cb, std::uint32_t x, std::uint32_t y, bool released) {
    MouseEvent m;
    if (cb & 4) m.modifiers |= kShift;
    if (cb & 8) m.modifiers |= kAlt;
    if (cb & 16) m.modifiers |= kControl;
    // Cells become 0-based: 1 gives 0, a 0 stays 0 instead of wrapping round, and large values
    // stop at 65535.
    m.column = static_cast<std::uint16_t>(std::min<std::uint32_t>(x > 0 ? x - 1 : 0, 0xffff));
    m.row = static_cast<std::uint16_t>(std::min<std::uint32_t>(y > 0 ? y - 1 : 0, 0xffff));
    const std::uint32_t low = cb & 3;
    static constexpr std::array<MouseButton, 4> kButtons = {MouseButton::Left, MouseButton::Middle,
                                                            MouseButton::Right, MouseButton::None};
    // The wheel bit is tested first because the low two bits then mean a direction and not a
    // button: 65 is 64 + 1, ScrollDown.
    if (cb & 64) {
        static constexpr std::array<MouseKind, 4> kWheel = {
            MouseKind::ScrollUp, MouseKind::ScrollDown, MouseKind::ScrollLeft,
            MouseKind::ScrollRight};
        m.kind = kWheel[low];
        m.button = MouseButton::None;
    } else if (cb & 32) {
        // With the motion bit, 35 (32 + 3) is movement with no button held and 32 is a drag with
        // the left one.
        m.kind = low == 3 ? MouseKind::Moved : MouseKind::Drag;
        m.button = kButtons[low];
    } else if (low == 3) {  // the X10 and urxvt forms do not say which button was released
        m.kind = MouseKind::Up;
        m.button = MouseButton::None;
    } else {
        m.kind = released ? MouseKind::Up : MouseKind::Down;
        m.button = kButtons[low];
    }
    return m;
}

// Numeric fields of one CSI sequence. present tells an omitted field from an explicit 0, which
// get() returns as 0 and not as the fallback.
struct Parameters {
    std::array<std::uint32_t, kMaxParameters> value{};   // first sub-parameter of each
    std::array<std::uint32_t, kMaxParameters> second{};  // second sub-parameter (CSI u event type)
    std::array<bool, kMaxParameters> present{};
    std::size_t count = 0;

    std::uint32_t get(std::size_t i, std::uint32_t fallback) const {
        return i < count && present[i] ? value[i] : fallback;
    }
};

// Digits, ';' and ':' only; false for anything else.
bool parse_parameters(std::string_view text, Parameters& p) {
    // No text leaves count at 0, which the focus reports rely on; a lone ';' counts as two empty
    // fields.
    if (text.empty()) return true;
    std::size_t index = 0;
    std::size_t sub = 0;
    p.count = 1;
    for (char c : text) {
        if (c == ';') {
            // A ninth field rejects the whole sequence, which keeps index inside the arrays.
            if (++index >= kMaxParameters) return false;
            p.count = index + 1;
            sub = 0;
        } else if (c == ':') {
            ++sub;
        } else if (c >= '0' && c <= '9') {
            std::uint32_t digit = static_cast<std::uint32_t>(c - '0');
            if (sub == 0) {
                // Capping at each digit keeps the product inside 32 bits however long the number
                // is.
                p.value[index] = std::min(kMaxParameter, p.value[index] * 10 + digit);
                p.present[index] = true;
            } else if (sub == 1) {
                p.second[index] = std::min(kMaxParameter, p.second[index] * 10 + digit);
            }
        } else {
            return false;
        }
    }
    return true;
}

// An omitted type is 0 here and counts as a press, like 1 and unknown numbers.
KeyKind event_type(std::uint32_t t) {
    if (t == 2) return KeyKind::Repeat;
    if (t == 3) return KeyKind::Release;
    return KeyKind::Press;
}

std::optional<KeyEvent> tilde_key(std::uint32_t n, Modifiers mods) {
    switch (n) {
        case 1:
        case 7:
            return KeyEvent::key(KeyCode::Home, mods);
        case 2:
            return KeyEvent::key(KeyCode::Insert, mods);
        case 3:
            return KeyEvent::key(KeyCode::Delete, mods);
        case 4:
        case 8:
            return KeyEvent::key(KeyCode::End, mods);
        case 5:
            return KeyEvent::key(KeyCode::PageUp, mods);
        case 6:
            return KeyEvent::key(KeyCode::PageDown, mods);
        default:
            break;
    }
    // Function keys: 11-15 F1-F5, 17-21 F6-F10, 23-26 F11-F14, 28-29 F15-F16, 31-34 F17-F20.
    static constexpr std::array<std::uint8_t, 35> kFunction = {
        0, 0, 0, 0,  0, 0,  0,  0,  0,  0, 0,  1,  2, 3,  4,  5,  0, 6,
        7, 8, 9, 10, 0, 11, 12, 13, 14, 0, 15, 16, 0, 17, 18, 19, 20};
    // 24 maps to F12; gaps such as 16 and 22 hold 0 and give no key.
    if (n < kFunction.size() && kFunction[n] != 0) return KeyEvent::fn(kFunction[n], mods);
    return std::nullopt;
}

// A complete CSI sequence: parameter text (may start with a private marker), final byte.
DecodeStep csi_sequence(std::string_view params, char final_byte, std::size_t consumed) {
    char marker = '\0';
    if (!params.empty() &&
        (params[0] == '<' || params[0] == '=' || params[0] == '>' || params[0] == '?')) {
        marker = params[0];
        params.remove_prefix(1);
    }
    const bool is_sgr_mouse = marker == '<';
    Parameters p;
    if (!parse_parameters(params, p)) return skip(consumed);

    if (is_sgr_mouse) {
        // CSI <0;10;5M is a left press at column 9, row 4; a final 'm' makes it a release.
        if ((final_byte != 'M' && final_byte != 'm') || p.count != 3) return skip(consumed);
        return event(consumed,
                     mouse_event(p.get(0, 0), p.get(1, 1), p.get(2, 1), final_byte == 'm'));
    }
    // Without this, a marked sequence such as CSI ?1A would pass for a cursor key.
    if (marker != '\0') return skip(consumed);

    // CSI 1;5A is Up with the modifier bits 4; a bare CSI A falls back to 1, no modifiers.
    const Modifiers mods = modifier_parameter(p.get(1, 1));
    switch (final_byte) {
        case 'A':
            return event(consumed, KeyEvent::key(KeyCode::Up, mods));
        case 'B':
            return event(consumed, KeyEvent::key(KeyCode::Down, mods));
        case 'C':
            return event(consumed, KeyEvent::key(KeyCode::Right, mods));
        case 'D':
            return event(consumed, KeyEvent::key(KeyCode::Left, mods));
        case 'H':
            return event(consumed, KeyEvent::key(KeyCode::Home, mods));
        case 'F':
            return event(consumed, KeyEvent::key(KeyCode::End, mods));
        case 'Z':
            return event(consumed, KeyEvent::key(KeyCode::BackTab, mods | kShift));
        case 'P':
            return event(consumed, KeyEvent::fn(1, mods));
        case 'Q':
            return event(consumed, KeyEvent::fn(2, mods));
        case 'R':
            return event(consumed, KeyEvent::fn(3, mods));
        case 'S':
            return event(consumed, KeyEvent::fn(4, mods));
        case 'I':
            if (p.count == 0) return event(consumed, FocusEvent{true});
            return skip(consumed);
        case 'O':
            if (p.count == 0) return event(consumed, FocusEvent{false});
            return skip(consumed);
        case 'M':  // urxvt mouse: CSI b;x;y M with b offset by 32
            if (p.count != 3) return skip(consumed);
            // Button 32 becomes 0, a left press. The released flag stays false because this form
            // marks a release with low bits 3, so 35 becomes an Up.
            return event(consumed, mouse_event(p.get(0, 32) >= 32 ? p.get(0, 32) - 32 : 0,
                                               p.get(1, 1), p.get(2, 1), false));
        case 'u': {
            if (!p.present[0]) return skip(consumed);
            KeyEvent key = coded_key(p.value[0], mods);
            // The event type is a sub-parameter of the modifiers: CSI 97;1:3u is the release of
            // 'a'.
            key.kind = event_type(p.second[1]);
            return event(consumed, key);
        }
        case '~': {
            std::uint32_t n = p.get(0, 0);
            if (n == 27) {  // xterm modifyOtherKeys: CSI 27;m;k~
                if (p.count != 3 || !p.present[2]) return skip(consumed);
                // CSI 27;5;13~ is Enter with modifier bits 4: the key is in the third field, not
                // the first.
                return event(consumed, coded_key(p.value[2], mods));
            }
            if (n == 200 && p.count == 1) return {DecodeStep::Status::PasteStart, consumed, {}};
            if (auto key = tilde_key(n, mods)) return event(consumed, *key);
            return skip(consumed);
        }
        default:
            return skip(consumed);
    }
}

DecodeStep decode_csi(std::string_view bytes, bool more) {
    // bytes = ESC '[' ...
    if (bytes.size() == 2) return more ? need_more() : lone_escape();
    if (bytes[2] == 'M') {  // X10 mouse: three raw bytes, each offset by 32
        // All six bytes are needed before decoding. The scan below would end at 'M' and leave the
        // three data bytes to be read as keys.
        if (bytes.size() < 6) return more ? need_more() : lone_escape();
        auto raw = [&](std::size_t i) {
            return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i]));
        };
        std::uint32_t cb = raw(3) >= 32 ? raw(3) - 32 : 0;
        std::uint32_t x = raw(4) >= 32 ? raw(4) - 32 : 0;
        std::uint32_t y = raw(5) >= 32 ? raw(5) - 32 : 0;
        return event(6, mouse_event(cb, x, y, false));
    }
    const std::size_t limit = std::min(bytes.size(), kMaxSequenceBytes);
    std::size_t i = 2;
    while (i < limit) {
        auto b = static_cast<std::uint8_t>(bytes[i]);
        // A final byte ends the scan: in ESC [ 1 ; 5 A it is found at index 5, giving params 1;5
        // and 6 bytes consumed.
        if (b >= 0x40 && b <= 0x7e) {
            std::string_view params = bytes.substr(2, i - 2);
            // Intermediate bytes make it a sequence we do not use.
            if (params.find_first_of(" !\"#$%&'()*+,-./") != std::string_view::npos)
                return skip(i + 1);
            return csi_sequence(params, static_cast<char>(b), i + 1);
        }
        // The offending byte is left unconsumed, so an ESC that starts the next sequence is still
        // decoded.
        if (b < 0x20 || b > 0x7e) return skip(i);  // broken off: drop what came so far
        ++i;
    }
    // Tested before the wait, so a sequence with no end does not grow the held bytes without
    // bound; bytes past the 64th are decoded afresh.
    if (i >= kMaxSequenceBytes) return skip(i);
    return more ? need_more() : lone_escape();
}

DecodeStep decode_ss3(std::string_view bytes, bool more) {
    // bytes = ESC 'O' ...
    if (bytes.size() == 2) return more ? need_more() : lone_escape();
    switch (bytes[2]) {
        case 'A':
            return event(3, KeyEvent::key(KeyCode::Up));
        case 'B':
            return event(3, KeyEvent::key(KeyCode::Down));
        case 'C':
            return event(3, KeyEvent::key(KeyCode::Right));
        case 'D':
            return event(3, KeyEvent::key(KeyCode::Left));
        case 'H':
            return event(3, KeyEvent::key(KeyCode::Home));
        case 'F':
            return event(3, KeyEvent::key(KeyCode::End));
        case 'M':
            return event(3, KeyEvent::key(KeyCode::Enter));
        case 'P':
            return event(3, KeyEvent::fn(1));
        case 'Q':
            return event(3, KeyEvent::fn(2));
        case 'R':
            return event(3, KeyEvent::fn(3));
        case 'S':
            return event(3, KeyEvent::fn(4));
        default:
            break;
    }
    auto b = static_cast<std::uint8_t>(bytes[2]);
    // One byte is consumed, so 'O' and the byte after it are decoded on their own.
    if (b < 0x20 || b > 0x7e) return lone_escape();  // not SS3 after all
    return skip(3);
}

}  // namespace

DecodeStep decode_event(std::string_view bytes, bool more_may_follow) {
    auto b0 = static_cast<std::uint8_t>(bytes[0]);
    if (b0 == 0x1b) {
        if (bytes.size() == 1) return more_may_follow ? need_more() : lone_escape();
        if (bytes[1] == '[') return decode_csi(bytes, more_may_follow);
        if (bytes[1] == 'O') return decode_ss3(bytes, more_may_follow);
        // The second ESC may open a sequence of its own, so the first is reported alone. The
        // recursion below therefore never gets an ESC at the front and goes one level deep.
        if (bytes[1] == kEsc) return lone_escape();
        // ESC before a key is Alt with that key.
        DecodeStep inner = decode_event(bytes.substr(1), more_may_follow);
        if (inner.status == DecodeStep::Status::NeedMore) return inner;
        if (auto* key = std::get_if<KeyEvent>(&inner.event);
            key && inner.status == DecodeStep::Status::Event) {
            key->modifiers |= kAlt;
            return event(inner.consumed + 1, *key);
        }
        return lone_escape();
    }
    if (b0 < 0x80) return event(1, ascii_key(b0));
    // A character cut by the end of a read waits for its other bytes; on a flush it goes straight
    // to decode_utf8.
    if (more_may_follow && is_incomplete_utf8(bytes)) return need_more();
    Utf8Step step = decode_utf8(bytes);
    // The length must be at least 1 even for invalid input, or drain() would decode the same byte
    // for ever.
    return event(step.length, KeyEvent::ch(step.valid ? step.code_point : kReplacementChar));
}

namespace {

constexpr std::string_view kPasteEnd = "\x1b[201~";

// Length of the longest end of `bytes` that is a proper start of the paste end marker.
std::size_t marker_start_at_end(std::string_view bytes) {
    // Tries 5 bytes down to 1: for input ending in ESC [ 2 the answer is 3. A whole marker has
    // been ruled out by the caller's search.
    for (std::size_t n = std::min(bytes.size(), kPasteEnd.size() - 1); n > 0; --n) {
        if (bytes.substr(bytes.size() - n) == kPasteEnd.substr(0, n)) return n;
    }
    return 0;
}

// Pasted bytes as text: CR LF and lone CR become LF, tabs stay, every other control (C0, DEL,
// C1) goes, invalid UTF-8 becomes U+FFFD.
std::string pasted_text(std::string_view raw) {
    // Made valid first, so the decode steps below meet whole characters; dropping controls only
    // shortens the text, so the reserve is enough.
    std::string valid = to_valid_utf8(raw);
    std::string text;
    text.reserve(valid.size());
    std::string_view rest = valid;
    while (!rest.empty()) {
        const auto b = static_cast<unsigned char>(rest[0]);
        if (b == '\r') {
            text += '\n';
            rest.remove_prefix(rest.size() > 1 && rest[1] == '\n' ? 2 : 1);
            continue;
        }
        if (b < 0x80) {
            if (b == '\n' || b == '\t' || (b >= 0x20 && b != 0x7f)) text += rest[0];
            rest.remove_prefix(1);
            continue;
        }
        Utf8Step step = decode_utf8(rest);
        // C1 controls take two bytes in UTF-8, so they show up only after decoding, not in the
        // byte tests above.
        if (!(step.code_point >= 0x80 && step.code_point < 0xa0)) text.append(rest.substr(0, step.length));
        rest.remove_prefix(step.length);
    }
    return text;
}

}  // namespace

void KeyDecoder::end_paste(std::vector<Event>& out) {
    std::string_view raw = paste_;
    if (paste_cut_) {
        // A character cut by the bound is dropped whole rather than shown as U+FFFD.
        std::size_t start = raw.size();
        while (start > 0 && raw.size() - start < 3 && is_utf8_continuation(raw[start - 1])) --start;
        // If the bound left E2 82 of a three-byte character, start stops at 1, the tail from E2 is
        // incomplete and both bytes go. A complete last character is kept.
        if (start > 0 && is_incomplete_utf8(raw.substr(start - 1))) raw = raw.substr(0, start - 1);
    }
    std::string text = pasted_text(raw);
    if (text.size() > kMaxPasteBytes) {  // invalid bytes grew into U+FFFD
        // Backs up from the limit to the first byte of a character, so the cut does not split one.
        std::size_t end = kMaxPasteBytes;
        while (end > 0 && is_utf8_continuation(text[end])) --end;
        text.resize(end);
        paste_cut_ = true;
    }
    // An event goes out even for empty text. paste_ is cleared afterwards because raw is a view
    // into it.
    out.push_back(PasteEvent{std::move(text), paste_cut_});
    pasting_ = false;
    paste_.clear();
    paste_cut_ = false;
}

bool KeyDecoder::take_paste(std::string_view& rest, bool more_may_follow, std::vector<Event>& out) {
    auto keep = [&](std::string_view bytes) {
        // Cannot wrap below zero, because paste_ never grows past kMaxPasteBytes. Bytes beyond the
        // room are dropped, but the callers still remove them from rest, so an oversized paste is
        // read to its end.
        const std::size_t room = kMaxPasteBytes - paste_.size();
        if (bytes.size() > room) paste_cut_ = true;
        paste_.append(bytes.substr(0, std::min(room, bytes.size())));
    };
    const std::size_t end = rest.find(kPasteEnd);
    if (end != std::string_view::npos) {
        keep(rest.substr(0, end));
        rest.remove_prefix(end + kPasteEnd.size());
        end_paste(out);
        return true;
    }
    // The marker may be cut across reads: hold back what could be its start.
    const std::size_t held = more_may_follow ? marker_start_at_end(rest) : 0;
    // Held bytes stay in rest and so return to pending_, where the next read can complete the
    // marker or show it to be text.
    keep(rest.substr(0, rest.size() - held));
    rest.remove_prefix(rest.size() - held);
    if (!more_may_follow) end_paste(out);
    return false;
}

void KeyDecoder::feed(std::string_view bytes, std::vector<Event>& out) {
    pending_.append(bytes);
    drain(true, out);
}

void KeyDecoder::flush(std::vector<Event>& out) {
    drain(false, out);
}

// Shared by feed() and flush(). With more_may_follow false, decode_event() does not ask for more,
// so pending_ ends up empty.
void KeyDecoder::drain(bool more_may_follow, std::vector<Event>& out) {
    // A view into pending_, which must therefore stay unchanged until the loop has ended.
    std::string_view rest = pending_;
    for (;;) {
        if (pasting_ && !take_paste(rest, more_may_follow, out)) break;
        if (rest.empty()) break;
        DecodeStep step = decode_event(rest, more_may_follow);
        if (step.status == DecodeStep::Status::NeedMore) break;
        if (step.status == DecodeStep::Status::Event) out.push_back(std::move(step.event));
        if (step.status == DecodeStep::Status::PasteStart) pasting_ = true;
        rest.remove_prefix(step.consumed);
    }
    pending_.erase(0, pending_.size() - rest.size());
    // Nothing more comes: a paste opened by the last bytes ends empty.
    if (!more_may_follow && pasting_) end_paste(out);
}

}  // namespace quorl::term

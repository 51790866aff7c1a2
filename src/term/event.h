#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace quorl::term {

// Modifier keys held, as a bit set (the xterm parameter minus one).
using Modifiers = std::uint8_t;
inline constexpr Modifiers kNoModifiers = 0;
inline constexpr Modifiers kShift = 1;
inline constexpr Modifiers kAlt = 2;
inline constexpr Modifiers kControl = 4;
inline constexpr Modifiers kSuper = 8;

enum class KeyCode : std::uint8_t {
    Char,  // a character key; see KeyEvent::character
    Enter,
    Esc,
    Backspace,
    Delete,
    Insert,
    Tab,
    BackTab,  // Shift+Tab
    Left,
    Right,
    Up,
    Down,
    Home,
    End,
    PageUp,
    PageDown,
    F,  // a function key; see KeyEvent::function
};

// Press, or (only from terminals that report them) repeat and release.
enum class KeyKind : std::uint8_t { Press, Repeat, Release };

// One key. Control letters arrive as the letter with kControl (Ctrl+C: 'c' + kControl);
// upper-case letters carry kShift; Alt+x arrives as 'x' + kAlt.
struct KeyEvent {
    KeyCode code = KeyCode::Char;
    char32_t character = 0;     // for KeyCode::Char: the character (U+FFFD for invalid bytes)
    std::uint8_t function = 0;  // for KeyCode::F: 1..12 (and beyond, if the terminal sends them)
    Modifiers modifiers = kNoModifiers;
    KeyKind kind = KeyKind::Press;

    static constexpr KeyEvent key(KeyCode code, Modifiers m = kNoModifiers) {
        return {code, 0, 0, m, KeyKind::Press};
    }
    static constexpr KeyEvent ch(char32_t c, Modifiers m = kNoModifiers) {
        return {KeyCode::Char, c, 0, m, KeyKind::Press};
    }
    static constexpr KeyEvent fn(std::uint8_t n, Modifiers m = kNoModifiers) {
        return {KeyCode::F, 0, n, m, KeyKind::Press};
    }
    constexpr bool has(Modifiers m) const { return (modifiers & m) == m; }
    friend constexpr bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

enum class MouseKind : std::uint8_t {
    Down,
    Up,
    Drag,
    Moved,
    ScrollUp,
    ScrollDown,
    ScrollLeft,
    ScrollRight
};
enum class MouseButton : std::uint8_t { Left, Middle, Right, None };

// A mouse report; column and row are 0-based cells.
struct MouseEvent {
    MouseKind kind = MouseKind::Moved;
    MouseButton button = MouseButton::None;
    std::uint16_t column = 0;
    std::uint16_t row = 0;
    Modifiers modifiers = kNoModifiers;
    friend constexpr bool operator==(const MouseEvent&, const MouseEvent&) = default;
};

// The terminal's new size in cells.
struct ResizeEvent {
    std::uint16_t columns = 0;
    std::uint16_t rows = 0;
    friend constexpr bool operator==(const ResizeEvent&, const ResizeEvent&) = default;
};

// The terminal window gained or lost focus.
struct FocusEvent {
    bool gained = false;
    friend constexpr bool operator==(const FocusEvent&, const FocusEvent&) = default;
};

// Text the user pasted (bracketed paste): line breaks as line feeds, other controls removed,
// valid UTF-8, at most kMaxPasteBytes. It is text, never keys. `cut` when the paste was longer
// and only its start is here.
struct PasteEvent {
    std::string text;
    bool cut = false;
    friend bool operator==(const PasteEvent&, const PasteEvent&) = default;
};

// Input ended (the terminal closed). Always the last event.
struct EndEvent {
    friend constexpr bool operator==(const EndEvent&, const EndEvent&) = default;
};

// Reading input failed; `message` is the OS error text. Always the last event.
struct ErrorEvent {
    std::string message;
    friend bool operator==(const ErrorEvent&, const ErrorEvent&) = default;
};

using Event = std::variant<KeyEvent, MouseEvent, ResizeEvent, FocusEvent, PasteEvent, EndEvent, ErrorEvent>;

}  // namespace quorl::term

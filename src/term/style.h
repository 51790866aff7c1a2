#pragma once

#include <cstdint>
#include <optional>

namespace quorl::term {

// Entries of the terminal's 256-colour palette used by the client (SGR 38;5;n).
inline constexpr std::uint8_t kRed = 1;
inline constexpr std::uint8_t kGreen = 2;
inline constexpr std::uint8_t kYellow = 3;
inline constexpr std::uint8_t kBlue = 4;
inline constexpr std::uint8_t kCyan = 6;
inline constexpr std::uint8_t kGray = 7;
inline constexpr std::uint8_t kWhite = 15;

// How a cell is drawn: a palette foreground (none: the terminal's default) and bold.
// The background is always the terminal's default.
struct Style {
    std::optional<std::uint8_t> foreground;
    bool bold = false;

    // Builders, e.g. Style{}.fg(kCyan).set_bold().
    constexpr Style fg(std::uint8_t colour) const {
        Style s = *this;
        s.foreground = colour;
        return s;
    }
    constexpr Style set_bold(bool on = true) const {
        Style s = *this;
        s.bold = on;
        return s;
    }
    // `over` laid on this style: its colour wins when it has one; bold when either is bold.
    constexpr Style patch(const Style& over) const {
        Style s = *this;
        if (over.foreground) s.foreground = over.foreground;
        s.bold = bold || over.bold;
        return s;
    }

    friend constexpr bool operator==(const Style&, const Style&) = default;
};

}  // namespace quorl::term

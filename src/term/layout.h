#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "term/rect.h"

namespace quorl::term {

// One slot of a split. Rounding rules (stable, relied on by the client's tests):
// - Length(n) asks for exactly n cells; Percentage(p) asks for floor(total * p / 100);
//   Min(n) asks for n and also takes all the space nobody asked for.
// - Space left over is shared equally by the Min slots (the earliest ones get one more cell
//   when it does not divide); with no Min slot it all goes to the last slot.
// - When the asks exceed the total, slots are cut from the last one backwards (a slot's Min
//   floor is no exception), so the first slots keep their size and later ones shrink to 0.
struct Constraint {
    enum class Kind : std::uint8_t { Length, Min, Percentage };
    Kind kind;
    std::uint16_t value;

    static constexpr Constraint length(std::uint16_t n) { return {Kind::Length, n}; }
    static constexpr Constraint min(std::uint16_t n) { return {Kind::Min, n}; }
    // `p` is clamped to 100.
    static constexpr Constraint percentage(std::uint16_t p) {
        return {Kind::Percentage, p > 100 ? std::uint16_t{100} : p};
    }
};

enum class Direction : std::uint8_t { Vertical, Horizontal };

// Splits `area` top-to-bottom (Vertical) or left-to-right (Horizontal) into one rect per
// constraint, in order, covering the area without gaps. Zero-sized input gives zero-sized rects.
std::vector<Rect> split(Rect area, Direction direction, std::span<const Constraint> constraints);
inline std::vector<Rect> split(Rect area, Direction direction,
                               std::initializer_list<Constraint> constraints) {
    return split(area, direction,
                 std::span<const Constraint>(constraints.begin(), constraints.size()));
}

// The middle `percent_x` of the width and `percent_y` of the height of `area`: split with
// Percentage((100 - p) / 2), Percentage(p), Percentage((100 - p) / 2) in each direction.
Rect centered_rect(std::uint16_t percent_x, std::uint16_t percent_y, Rect area);

}  // namespace quorl::term

#pragma once

#include <algorithm>
#include <cstdint>

namespace quorl::term {

// Terminal dimensions in cells.
struct Size {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    friend constexpr bool operator==(const Size&, const Size&) = default;
};

// A cell position, 0-based from the top-left corner of the screen.
struct Position {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    friend constexpr bool operator==(const Position&, const Position&) = default;
};

// An area of the screen in absolute cell coordinates. A zero width or height draws nothing.
struct Rect {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;

    constexpr bool empty() const { return width == 0 || height == 0; }
    constexpr std::uint32_t area() const { return std::uint32_t{width} * height; }
    // One past the last column / row.
    constexpr std::uint32_t right() const { return std::uint32_t{x} + width; }
    constexpr std::uint32_t bottom() const { return std::uint32_t{y} + height; }
    // Shrunk by `h` columns on both sides and `v` rows at top and bottom, never below zero.
    constexpr Rect inner(std::uint16_t h, std::uint16_t v) const {
        Rect r = *this;
        std::uint16_t dw = static_cast<std::uint16_t>(std::min<std::uint32_t>(2u * h, width));
        std::uint16_t dh = static_cast<std::uint16_t>(std::min<std::uint32_t>(2u * v, height));
        r.x = static_cast<std::uint16_t>(x + dw / 2);
        r.y = static_cast<std::uint16_t>(y + dh / 2);
        r.width = static_cast<std::uint16_t>(width - dw);
        r.height = static_cast<std::uint16_t>(height - dh);
        return r;
    }
    // The part of this rect that lies inside `other` (zero-sized when they do not meet).
    constexpr Rect intersection(const Rect& other) const {
        std::uint32_t x0 = std::max(x, other.x), y0 = std::max(y, other.y);
        std::uint32_t x1 = std::min(right(), other.right()),
                      y1 = std::min(bottom(), other.bottom());
        if (x1 <= x0 || y1 <= y0)
            return Rect{static_cast<std::uint16_t>(x0), static_cast<std::uint16_t>(y0), 0, 0};
        return Rect{static_cast<std::uint16_t>(x0), static_cast<std::uint16_t>(y0),
                    static_cast<std::uint16_t>(x1 - x0), static_cast<std::uint16_t>(y1 - y0)};
    }
    friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace quorl::term

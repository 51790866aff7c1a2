/*
 * Draws a vertical scrollbar, with the thumb computed apart from the drawing. render() clips the
 * area, reserves the end rows for arrows and asks thumb_geometry() for the thumb's place on the
 * rows between.
 */
#include "term/scrollbar.h"

#include <algorithm>

namespace quorl::term {

ThumbGeometry thumb_geometry(std::size_t track, std::size_t content_length, std::size_t position,
                             std::size_t viewport) {
    if (track == 0) return {0, 0};
    if (content_length == 0) content_length = 1;
    const std::size_t max_position = content_length - 1;
    position = std::min(position, max_position);
    const std::size_t span = max_position + viewport;  // positions the viewport can cover
    // Reached when the content length is at most 1 and the viewport is 0; it avoids dividing by
    // zero below.
    if (span == 0) return {0, track};
    // round(a * track / span), half up, in integers.
    auto scaled = [&](std::size_t a) { return (2 * a * track + span) / (2 * span); };
    // Capped at the last cell so that the one-cell minimum still fits.
    std::size_t start = std::min(scaled(position), track - 1);
    std::size_t end = std::min(scaled(position + viewport), track);
    std::size_t length = std::max<std::size_t>(end > start ? end - start : 0, 1);
    return {start, std::min(length, track - start)};
}

void Scrollbar::render(Rect area, Buffer& buffer) const {
    area = area.intersection(buffer.area());
    if (area.empty() || content_length_ == 0) return;
    const auto x = static_cast<std::uint16_t>(area.right() - 1);
    const auto top = area.y;
    const auto bottom = static_cast<std::uint16_t>(area.bottom() - 1);
    const std::size_t track = area.height > 2 ? area.height - 2u : 0u;
    const ThumbGeometry thumb =
        thumb_geometry(track, content_length_, position_, viewport_ == 0 ? track : viewport_);
    for (std::size_t i = 0; i < track; ++i) {
        bool on_thumb = i >= thumb.start && i < thumb.start + thumb.length;
        buffer.set_string(x, static_cast<std::uint16_t>(top + 1 + i), on_thumb ? "█" : "║", style_);
    }
    buffer.set_string(x, top, "↑", style_);
    // In a one-row area both ends coincide and the up arrow stays.
    if (bottom > top) buffer.set_string(x, bottom, "↓", style_);
}

}  // namespace quorl::term

#pragma once

#include <array>
#include <utility>

namespace quorl {

// Unicode general category Cf (format characters), Unicode 15: bidi marks, embeddings,
// overrides and isolates, zero-width spaces and joiners, the byte order mark, invisible
// operators, tag characters and the like. None of them has a glyph; each can change how a
// terminal shows the cells around it. Characters assigned later are unknown to wcwidth and
// are replaced on that ground instead.
inline constexpr std::array<std::pair<char32_t, char32_t>, 21> kFormatCharRanges = {{
    {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},
    {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
}};

constexpr bool is_format_char(char32_t c) {
    for (const auto& [first, last] : kFormatCharRanges) {
        if (c < first) return false;
        if (c <= last) return true;
    }
    return false;
}

}  // namespace quorl

#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorl {

// Bytes of one log entry's message, and of the status line, at most.
inline constexpr std::size_t kMaxLogMessageBytes = 1024;
// Bytes of an outside value (an address, a node's reply) quoted inside one of our own lines.
inline constexpr std::size_t kMaxQuotedBytes = 200;
// Bytes of the error line a role ends with (it may quote a node's answer).
inline constexpr std::size_t kMaxErrorLineBytes = 4096;
// Ends a text that was cut; counted within the bound.
inline constexpr std::string_view kCutMark = "…";

// The one gate for text that came from outside (node answers, peer text, message content,
// error texts that carry them) on its way to a terminal, a log or the screen. Every character
// that could act on a terminal or change how the text around it shows is replaced by U+FFFD:
// invalid UTF-8, C0 and C1 controls and DEL (escape sequences, line breaks, tabs), format
// characters (bidi embeddings, overrides and isolates, zero-width characters) and the line and
// paragraph separators. The result is at most `max_bytes` long (at least kCutMark's size): a
// longer text is cut on a character boundary and ends with kCutMark. The work is bounded by
// `max_bytes`, not by the input.
std::string inert_text(std::string_view text, std::size_t max_bytes = kMaxLogMessageBytes);

// Whether inert_text would replace `c`.
bool is_unsafe_char(char32_t c);

}  // namespace quorl

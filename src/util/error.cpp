/*
 * Renders error messages for display, escaping text errors so that they stay on one line.
 */
#include "util/error.h"

#include <fmt/format.h>

namespace quorl {

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    // Unsigned, so that UTF-8 bytes from 0x80 up don't turn negative and pass the c < 0x20 test
    // below.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string Error::diagnostic() const {
    return kind_ == Kind::Text ? quoted(what()) : std::string(what());
}

}  // namespace quorl

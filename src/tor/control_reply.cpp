/*
 * Turns the raw bytes of tor's control socket into whole replies, and reads and writes the quoted
 * values inside them. Bytes enter through feed, which cuts them at line feeds and hands each
 * finished line to take_line; that keeps the reply under construction and a data-block flag
 * between calls, so a reply may arrive in pieces of any size. The reader's members carry this
 * state without a lock, and bytes must be fed in the order received. The keyword and quoting
 * functions are stateless and work on the text of a single line.
 */
#include "tor/control_reply.h"

#include <fmt/format.h>

namespace quorl::tor {

namespace {

// Compares against ASCII directly, so neither the locale nor a negative char value matters.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Two lines "a" and "b" with status 552 give "552 a; b". Data blocks are left out of the text.
std::string ControlReply::describe() const {
    std::string out = std::to_string(status);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out += i == 0 ? " " : "; ";
        out += lines[i].text;
    }
    return out;
}

Expected<std::vector<ControlReply>> ControlReplyReader::feed(std::string_view bytes) {
    using Result = Expected<std::vector<ControlReply>>;
    // The first error is kept and returned again on later calls: once a line is refused, the
    // position within the stream can no longer be relied on.
    if (failure_) return Result::failure(*failure_);
    std::vector<ControlReply> done;
    while (!bytes.empty()) {
        auto newline = bytes.find('\n');
        if (newline == std::string_view::npos) {
            // Checked before appending, so a peer that sends no line feed cannot make pending_
            // grow past the limit.
            if (pending_.size() + bytes.size() > kMaxControlLineBytes) {
                failure_ = fmt::format("tor control line longer than {} bytes", kMaxControlLineBytes);
                return Result::failure(*failure_);
            }
            pending_.append(bytes);
            break;
        }
        std::string_view piece = bytes.substr(0, newline);
        bytes.remove_prefix(newline + 1);
        std::string line;
        if (!pending_.empty()) {
            line = std::move(pending_);
            // A moved-from string has an unspecified value; clearing it keeps old bytes out of the
            // next line.
            pending_.clear();
        }
        line.append(piece);
        if (line.size() > kMaxControlLineBytes) {
            failure_ = fmt::format("tor control line longer than {} bytes", kMaxControlLineBytes);
            return Result::failure(*failure_);
        }
        // The limit above counts the carriage return. A line ending in a bare line feed is
        // accepted too.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto taken = take_line(line, done);
        if (!taken) {
            failure_ = taken.error();
            // Replies already gathered in `done` during this call are dropped with the error.
            return Result::failure(*failure_);
        }
    }
    return done;
}

// Adds one line, stripped of its ending, to current_, and moves the reply to `done` when its last
// line arrives. The returned bool carries no information; only failure matters to feed.
Expected<bool> ControlReplyReader::take_line(std::string_view line, std::vector<ControlReply>& done) {
    // The 2 stands for the stripped CRLF, so "250 OK" counts 8 bytes. It also makes empty data
    // lines count, which bounds a block made of nothing else.
    current_bytes_ += line.size() + 2;
    if (current_bytes_ > kMaxControlReplyBytes) {
        return Expected<bool>::failure(
            fmt::format("tor control reply larger than {} bytes", kMaxControlReplyBytes));
    }
    // Must come before the status check, since data lines are free text. A lone "." ends the block
    // but not the reply, which still needs a line with a space after its status. Otherwise one
    // leading dot is removed: "..x" is stored as ".x".
    if (in_data_) {
        if (line == ".") {
            in_data_ = false;
        } else {
            if (line.starts_with('.')) line.remove_prefix(1);
            current_.lines.back().data.emplace_back(line);
        }
        return true;
    }
    // The size test comes first so the indexing stays in range. "250 " passes with empty text,
    // while "250" is malformed.
    if (line.size() < 4 || !is_digit(line[0]) || !is_digit(line[1]) || !is_digit(line[2]) ||
        (line[3] != ' ' && line[3] != '-' && line[3] != '+')) {
        return Expected<bool>::failure(fmt::format("malformed tor control line: {:.80}", line));
    }
    int status = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    if (!current_.lines.empty() && status != current_.status) {
        return Expected<bool>::failure(
            fmt::format("tor control reply mixes status {} and {}", current_.status, status));
    }
    current_.status = status;
    current_.lines.push_back(ControlReplyLine{std::string(line.substr(4)), {}});
    // With '-' neither branch runs, and the reply stays open for its next line.
    if (line[3] == '+') {
        in_data_ = true;
    } else if (line[3] == ' ') {
        done.push_back(std::move(current_));
        // An empty `lines` marks the start of a new reply in the status check above, so the
        // moved-from object is replaced by a fresh one.
        current_ = ControlReply{};
        current_bytes_ = 0;
    }
    return true;
}

// Each round skips spaces, reads a key up to a space or "=", then an optional value. `A="b c"
// D=e=f` gives {"A","b c"} and {"D","e=f"}, as an unquoted value runs to the next space. Quotes
// are special only directly after the "=". Duplicate keys are kept in order.
Expected<ControlKeywords> parse_control_keywords(std::string_view line) {
    ControlKeywords out;
    std::size_t i = 0;
    auto fail = [&](std::string_view why) {
        return Expected<ControlKeywords>::failure(fmt::format("malformed tor reply value ({}): {:.80}", why, line));
    };
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        if (i >= line.size()) break;
        std::size_t key_start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '=') ++i;
        std::string key(line.substr(key_start, i - key_start));
        std::string value;
        if (i < line.size() && line[i] == '=') {
            ++i;
            if (i < line.size() && line[i] == '"') {
                ++i;
                bool closed = false;
                while (i < line.size()) {
                    char c = line[i++];
                    if (c == '"') {
                        closed = true;
                        break;
                    }
                    if (c != '\\') {
                        value.push_back(c);
                        continue;
                    }
                    if (i >= line.size()) return fail("escape at end");
                    char e = line[i++];
                    switch (e) {
                        case 'n': value.push_back('\n'); break;
                        case 't': value.push_back('\t'); break;
                        case 'r': value.push_back('\r'); break;
                        case '\\': case '"': case '\'': value.push_back(e); break;
                        default:
                            if (e >= '0' && e <= '7') {
                                int code = e - '0';
                                // Takes at most two more digits after the first: \101 gives 1*64 +
                                // 0*8 + 1 = 65, 'A', and a further digit is ordinary text. Three
                                // digits can reach 511, hence the range check; \400 is 256 and
                                // fails.
                                for (int k = 0; k < 2 && i < line.size() && line[i] >= '0' && line[i] <= '7'; ++k) {
                                    code = code * 8 + (line[i++] - '0');
                                }
                                if (code > 255) return fail("octal escape out of range");
                                value.push_back(static_cast<char>(code));
                            } else {
                                return fail("unknown escape");
                            }
                    }
                }
                if (!closed) return fail("unterminated quote");
                // A closing quote must be followed by a space or the end, so `A="b"c` is an error
                // and not two words.
                if (i < line.size() && line[i] != ' ') return fail("text after quote");
            } else {
                std::size_t value_start = i;
                while (i < line.size() && line[i] != ' ') ++i;
                value = std::string(line.substr(value_start, i - value_start));
            }
        }
        out.emplace_back(std::move(key), std::move(value));
    }
    return out;
}

// Lets a caller tell a missing key (nullopt) from a word without a value (empty string).
std::optional<std::string> find_keyword(const ControlKeywords& keywords, std::string_view key) {
    for (const auto& [k, v] : keywords) {
        if (k == key) return v;
    }
    return std::nullopt;
}

// The text a"b becomes "a\"b", which parse_control_keywords reads back as a"b when it follows a
// "=".
std::string control_quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

}  // namespace quorl::tor

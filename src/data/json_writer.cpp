/*
 * Builds JSON text by appending to a caller's string, without an intermediate tree.
 * JsonObjectWriter opens the brace when constructed, key() places commas and names, and the free
 * functions append the values; close() must be called last to end the object. Byte arrays take a
 * faster path through a table of ready-made number texts.
 */
#include "data/json_writer.h"

#include <array>
#include <charconv>

#include "util/utf8.h"

namespace quorl::data {

namespace {

// "0," .. "255,": each byte's decimal text with the separator, so an array is a run of copies.
struct ByteText {
    // Not null-terminated: three digits and the comma fill all four places, so size must be used.
    char text[4];
    std::uint8_t size;
};

// Leading zeros are skipped by the two tests: 7 becomes "7," with size 2, and 205 becomes "205,"
// with size 4.
constexpr std::array<ByteText, 256> make_byte_texts() {
    std::array<ByteText, 256> table{};
    for (int value = 0; value < 256; ++value) {
        ByteText& entry = table[static_cast<std::size_t>(value)];
        std::uint8_t n = 0;
        if (value >= 100) entry.text[n++] = static_cast<char>('0' + value / 100);
        if (value >= 10) entry.text[n++] = static_cast<char>('0' + value / 10 % 10);
        entry.text[n++] = static_cast<char>('0' + value % 10);
        entry.text[n++] = ',';
        entry.size = n;
    }
    return table;
}

constexpr std::array<ByteText, 256> kByteTexts = make_byte_texts();

// U+FFFD in UTF-8.
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

}  // namespace

// Plain ASCII is copied in runs, quotes, backslashes and control characters are escaped, and valid
// multi-byte characters pass through unescaped. Invalid bytes are replaced, so bad input does not
// make the call fail.
void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            // Copy the run of plain ASCII in one go.
            std::size_t end = i + 1;
            while (end < text.size()) {
                const auto next = static_cast<unsigned char>(text[end]);
                if (next < 0x20 || next >= 0x80 || next == '"' || next == '\\') break;
                ++end;
            }
            out.append(text.substr(i, end - i));
            i = end;
            continue;
        }
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                if (c < 0x20) {
                    out.append("\\u00");
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                } else {
                    const Utf8Step step = decode_utf8(text.substr(i));
                    if (!step.valid) {
                        // One replacement per byte that starts no valid character.
                        out.append(kReplacementCharacter);
                        ++i;
                        // i has already moved on, so the shared increment after the switch must be
                        // skipped; that one serves the single-byte escapes.
                        continue;
                    }
                    out.append(text.substr(i, step.length));
                    i += step.length;
                    continue;
                }
        }
        ++i;
    }
    out.push_back('"');
}

void append_json_bytes(std::string& out, ByteView bytes) {
    // Without this case the final step would overwrite the opening bracket, as there would be no
    // separator to replace.
    if (bytes.empty()) {
        out.append("[]");
        return;
    }
    const std::size_t start = out.size();
    // Room for the bracket and four characters per byte, the worst case, which also keeps the
    // fixed four-byte copies in bounds. For the bytes 7 and 205 that is 9 characters; 7 are used
    // for [7,205] and the rest is cut off at the end.
    out.resize(start + 1 + bytes.size() * 4);
    char* cursor = out.data() + start;
    *cursor++ = '[';
    for (std::uint8_t value : bytes) {
        const ByteText& entry = kByteTexts[value];
        // Copying all four bytes is branch-free; only `size` of them count.
        for (int k = 0; k < 4; ++k) cursor[k] = entry.text[k];
        cursor += entry.size;
    }
    cursor[-1] = ']';  // replaces the last separator
    out.resize(static_cast<std::size_t>(cursor - out.data()));
}

void append_json_uint(std::string& out, std::uint64_t value) {
    // The longest 64-bit values need 20 characters, sign included, so to_chars cannot run out of
    // room.
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void append_json_int(std::string& out, std::int64_t value) {
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void append_json_bool(std::string& out, bool value) { out.append(value ? "true" : "false"); }

JsonObjectWriter::JsonObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }

// Returns the output string so that the value can be appended straight after the colon. Names are
// written without escaping, so they must not contain quotes, backslashes or control characters.
std::string& JsonObjectWriter::key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(name);
    out_.append("\":");
    return out_;
}

void JsonObjectWriter::uint(std::string_view name, std::uint64_t value) { append_json_uint(key(name), value); }

void JsonObjectWriter::integer(std::string_view name, std::int64_t value) { append_json_int(key(name), value); }

void JsonObjectWriter::boolean(std::string_view name, bool value) { append_json_bool(key(name), value); }

void JsonObjectWriter::string(std::string_view name, std::string_view text) {
    append_json_string(key(name), text);
}

void JsonObjectWriter::bytes(std::string_view name, ByteView value) { append_json_bytes(key(name), value); }

void JsonObjectWriter::null(std::string_view name) { key(name).append("null"); }

// The text goes in unchecked and must be one complete JSON value, or the whole object becomes
// invalid.
void JsonObjectWriter::raw(std::string_view name, std::string_view json) { key(name).append(json); }

void JsonObjectWriter::close() { out_.push_back('}'); }

}  // namespace quorl::data

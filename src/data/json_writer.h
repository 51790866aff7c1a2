#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "data/bytes.h"

namespace quorl::data {

// Compact JSON writers (no whitespace). Every function appends to `out`; none allocates beyond
// the growth of `out`.

// Appends `text` as a quoted JSON string: `"` and `\` and control characters are escaped, and
// bytes that are not valid UTF-8 become U+FFFD so that the output is always valid JSON.
void append_json_string(std::string& out, std::string_view text);

// Appends a fixed-size byte string as an array of decimal numbers, e.g. [0,17,255].
void append_json_bytes(std::string& out, ByteView bytes);

// Appends an integer in decimal.
void append_json_uint(std::string& out, std::uint64_t value);
void append_json_int(std::string& out, std::int64_t value);

// Appends true or false.
void append_json_bool(std::string& out, bool value);

// Writes one JSON object member by member, in the order the calls are made:
//   JsonObjectWriter obj(out);  obj.uint("port", 7337);  obj.close();
// Member names are written as given and must not need escaping (they are our own names).
class JsonObjectWriter {
public:
    // Appends '{'.
    explicit JsonObjectWriter(std::string& out);

    // Appends the separator and "name": and returns the buffer for a value written by the caller
    // (a nested object, or a value from append_json_* above).
    std::string& key(std::string_view name);

    void uint(std::string_view name, std::uint64_t value);
    void integer(std::string_view name, std::int64_t value);
    void boolean(std::string_view name, bool value);
    void string(std::string_view name, std::string_view text);
    void bytes(std::string_view name, ByteView value);
    void null(std::string_view name);
    // A value that is already JSON text, copied as is.
    void raw(std::string_view name, std::string_view json);

    // Appends '}'. Call exactly once, after the last member.
    void close();

private:
    std::string& out_;
    bool first_ = true;
};

}  // namespace quorl::data

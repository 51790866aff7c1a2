/*
 * Checks the text that the JSON writer appends to a string, for strings, byte arrays, integers and
 * whole objects. Output is compared character by character, and escaped strings are also passed
 * through `read_json` to show that a reader gets the intended text back. The append functions add
 * to what the string already holds, and an object writer must be closed to complete its text.
 */
#include "data/json_writer.h"

#include <gtest/gtest.h>

#include <string>

#include "data/json_reader.h"

namespace quorl::data {
namespace {

// `read` equals `input` as long as the input is valid UTF-8; otherwise it holds the replacement
// character EF BF BD where bytes were rejected.
struct EscapeCase {
    const char* name;
    std::string input;
    std::string written;  // the JSON text, quotes included
    std::string read;     // what a JSON reader gets back
};

TEST(JsonWriter, StringEscapingIsValidJsonThatReadsBack) {
    // Each rejected byte gets its own replacement: the cut-off E2 82 gives two, F4 90 80 80 gives
    // four. Inputs with a zero byte pass their length, since a plain literal would end there.
    // Literals such as `"a\xff" "b"` are split because the hex escape would otherwise take in the
    // `b`.
    const EscapeCase cases[] = {
        {"plain", "hello world", "\"hello world\"", "hello world"},
        {"empty", "", "\"\"", ""},
        {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\"", "a\"b\\c"},
        {"short escapes", "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\"", "\b\f\n\r\t"},
        {"other controls", std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\"", std::string("\x00\x01\x1f", 3)},
        {"escape sequence of a terminal", "\x1b[2J", "\"\\u001b[2J\"", "\x1b[2J"},
        {"delete is plain", "\x7f", "\"\x7f\"", "\x7f"},
        {"slash is plain", "a/b", "\"a/b\"", "a/b"},
        {"multi-byte UTF-8 kept", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
         "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"invalid byte", "a\xff" "b", "\"a\xef\xbf\xbd" "b\"", "a\xef\xbf\xbd" "b"},
        {"lone continuation", "\x80", "\"\xef\xbf\xbd\"", "\xef\xbf\xbd"},
        {"truncated sequence at end", "x\xe2\x82", "\"x\xef\xbf\xbd\xef\xbf\xbd\"", "x\xef\xbf\xbd\xef\xbf\xbd"},
        {"overlong slash", "\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\"", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"surrogate half", "\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"",
         "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"highest code point kept", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\"", "\xf4\x8f\xbf\xbf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The prefix shows that existing text is kept.
        std::string out = "prefix:";
        append_json_string(out, c.input);
        EXPECT_EQ(out, "prefix:" + c.written);

        // Copied into a string of its own inside the callback, while the document is open.
        auto read = read_json(c.written, [](JsonElement root) { return std::string(read_string(root, "s")); });
        ASSERT_TRUE(read.ok()) << read.error();
        EXPECT_EQ(read.value(), c.read);
    }
}

TEST(JsonWriter, EveryByteValueWritesAsItsDecimal) {
    Bytes all(256);
    std::string expected = "[";
    for (int i = 0; i < 256; ++i) {
        all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
        expected += std::to_string(i) + (i == 255 ? "]" : ",");
    }
    std::string out = "x";
    append_json_bytes(out, all);
    EXPECT_EQ(out, "x" + expected);

    // Successive calls add no separator between arrays, and an empty one still writes its
    // brackets.
    std::string small;
    append_json_bytes(small, Bytes{});
    append_json_bytes(small, Bytes{7});
    append_json_bytes(small, Bytes{255, 0, 100});
    EXPECT_EQ(small, "[][7][255,0,100]");
}

TEST(JsonWriter, ObjectMembersInCallOrderWithNesting) {
    std::string out;
    JsonObjectWriter object(out);
    object.uint("port", 7337);
    object.integer("neg", -5);
    object.boolean("ok", true);
    object.string("text", "say \"hi\"");
    object.bytes("b", Bytes{1, 2});
    object.null("none");
    object.raw("raw", "[1]");
    // The nested writer continues the same output after the member name, so it has to be closed
    // before the outer object writes anything more.
    JsonObjectWriter inner(object.key("inner"));
    inner.uint("AnnounceListeningPort", 1);
    inner.close();
    object.close();
    EXPECT_EQ(out,
              R"({"port":7337,"neg":-5,"ok":true,"text":"say \"hi\"","b":[1,2],"none":null,"raw":[1],)"
              R"("inner":{"AnnounceListeningPort":1}})");

    std::string empty;
    // Closing without a member must still give both braces.
    JsonObjectWriter(empty).close();
    EXPECT_EQ(empty, "{}");

    // The widest values: INT64_MIN has no positive counterpart in 64 bits, so negating it first
    // would overflow.
    std::string numbers;
    append_json_uint(numbers, UINT64_MAX);
    numbers += ' ';
    append_json_int(numbers, INT64_MIN);
    EXPECT_EQ(numbers, "18446744073709551615 -9223372036854775808");
}

}  // namespace
}  // namespace quorl::data

/*
 * Drives the JSON reader through tables of small documents, each paired with the value or the
 * failure text it must give. Reading happens inside a callback passed to `read_json`: the field
 * readers return plain values there, and a mismatch surfaces as the error of the result that
 * `read_json` returns. `check_cases` runs that path for the table tests, so their callbacks only
 * render what they read as text. The last test leaves the tables to cover nested reads, reads
 * after a failure and a very large document.
 */
#include "data/json_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace quorl::data {
namespace {

// One document and its outcome. The leading "!" alone selects the failure branch, so a value that
// itself starts with "!" cannot be expected through this table.
struct Case {
    const char* json;
    std::string expected;  // value read, or the failure text (or a part of it) prefixed with "!"
};

// Runs `read` over each document and compares the rendered value or failure text.
void check_cases(const std::vector<Case>& cases, const std::function<std::string(JsonElement)>& read) {
    for (const auto& c : cases) {
        // Names the document in a failure message, as the rows of a table share the same assertion
        // lines.
        SCOPED_TRACE(c.json);
        auto result = read_json(c.json, read);
        if (c.expected.starts_with("!")) {
            // A failed ASSERT returns from `check_cases` only: the remaining rows of this table
            // are skipped, while the calling test goes on with its next table. The streamed
            // `value()` is evaluated only when the assertion fails, that is, when a value exists.
            ASSERT_FALSE(result.ok()) << "read " << result.value();
            // The marker is dropped and the rest is searched for anywhere in the error, so a row
            // may give just the part that matters.
            EXPECT_NE(result.error().find(c.expected.substr(1)), std::string::npos) << result.error();
        } else {
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_EQ(result.value(), c.expected);
        }
    }
}

// Whitespace around the one value is accepted, while a second value or stray text after it, an
// empty document, a trailing comma, a leading zero, a byte that is not UTF-8 and an unclosed
// bracket all fail alike.
TEST(JsonReader, DocumentMustBeOneValidValue) {
    check_cases(
        {
            {"{}", "object"},
            {" \n{} \t\r\n", "object"},
            {"{} x", "!invalid JSON"},
            {"{}{}", "!invalid JSON"},
            {"[1] [2]", "!invalid JSON"},
            {"", "!invalid JSON"},
            {"{\"a\":1,}", "!invalid JSON"},
            {"{\"a\":01}", "!invalid JSON"},
            {"{\"a\":\"\xff\"}", "!invalid JSON"},
            {"{\"a\":[1,2}", "!invalid JSON"},
            {"{'a':1}", "!invalid JSON"},
            {"{\"a\":1", "!invalid JSON"},
        },
        [](JsonElement root) {
            // No member is asked for, so a failing row fails on its syntax and not on a missing
            // field.
            JsonObjectReader object(root, {});
            return std::string("object");
        });
}

TEST(JsonReader, ObjectMembersAnyOrderUnknownIgnoredDuplicatesAndMissingNamed) {
    auto read = [](JsonElement root) {
        // The last argument is the wording that a type failure puts after "expected".
        JsonObjectReader object(root, {"a", "b", "c"}, "a test object");
        std::string out = std::to_string(read_u64(object.required("a"), "a"));
        out += "," + (object.optional("b") ? std::to_string(read_u64(*object.optional("b"), "b")) : "absent");
        // `optional_non_null` treats a null member like an absent one, giving "no c" for both. A
        // null still counts as an occurrence, so two null `c` members are refused as duplicates.
        out += "," + (object.optional_non_null("c") ? std::string("c") : std::string("no c"));
        return out;
    };
    check_cases(
        {
            {R"({"a":1,"b":2,"c":3})", "1,2,c"},
            {R"({"c":3,"b":2,"a":1})", "1,2,c"},
            {R"({"a":1})", "1,absent,no c"},
            {R"({"a":1,"c":null})", "1,absent,no c"},
            {R"({"x":[{"deep":true}],"a":7,"x":"again"})", "7,absent,no c"},
            {R"({"\u0061":5})", "5,absent,no c"},
            {R"({"b":2})", "!missing field `a`"},
            {R"({"a":1,"b":2,"a":1})", "!duplicate field `a`"},
            {R"({"a":1,"c":null,"c":null})", "!duplicate field `c`"},
            {R"([1,2])", "!invalid type: an array, expected a test object"},
            {R"("a")", "!invalid type: a string, expected a test object"},
            {R"(null)", "!invalid type: null, expected a test object"},
        },
        read);
}

// The limits of each integer type are probed from inside and, where a row exists, one step
// outside. A number outside the range is an invalid value, whereas a fraction or exponent is an
// invalid type even if it is whole, as in 1.0 or 1e2.
TEST(JsonReader, NumbersAreCheckedAgainstTheirFieldRange) {
    auto u8 = [](JsonElement root) { return std::to_string(read_u8(root, "n")); };
    check_cases(
        {
            {"0", "0"},
            {"255", "255"},
            {"256", "!field `n`: invalid value 256, expected an integer 0..255"},
            {"-1", "!field `n`: invalid value -1"},
            {"1.0", "!field `n`: invalid type: the floating-point number"},
            {"1e2", "!field `n`: invalid type"},
            {"\"1\"", "!field `n`: invalid type: a string, expected an unsigned integer"},
            {"true", "!invalid type: a boolean"},
            {"null", "!invalid type: null"},
        },
        u8);
    check_cases({{"65535", "65535"}, {"65536", "!invalid value 65536"}},
                [](JsonElement root) { return std::to_string(read_u16(root, "n")); });
    check_cases({{"4294967295", "4294967295"}, {"4294967296", "!invalid value"}},
                [](JsonElement root) { return std::to_string(read_u32(root, "n")); });
    check_cases({{"18446744073709551615", "18446744073709551615"}, {"-5", "!invalid value -5"}},
                [](JsonElement root) { return std::to_string(read_u64(root, "n")); });
    // Signed types need both ends checked: -2147483648 reads, -2147483649 does not.
    check_cases(
        {
            {"-2147483648", "-2147483648"},
            {"2147483647", "2147483647"},
            {"2147483648", "!field `t`: invalid value 2147483648, expected an integer -2147483648..2147483647"},
            {"-2147483649", "!invalid value -2147483649"},
            {"0.5", "!invalid type"},
        },
        [](JsonElement root) { return std::to_string(read_i32(root, "t")); });
    check_cases({{"9223372036854775807", "9223372036854775807"}, {"9223372036854775808", "!invalid value"}},
                [](JsonElement root) { return std::to_string(read_i64(root, "n")); });
    check_cases({{"true", "1"}, {"false", "0"}, {"1", "!expected a boolean"}},
                [](JsonElement root) { return std::to_string(read_bool(root, "b")); });
}

// A wrong length is reported with the real element count, so four elements for a three-byte field
// give "invalid length 4". A bad element is reported with its index, counted from zero: in
// `[1,256,3]` the 256 is at index 1.
TEST(JsonReader, ByteArraysHaveExactLengthAndByteValues) {
    auto read3 = [](JsonElement root) {
        auto bytes = read_byte_array<3>(root, "seed");
        return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]);
    };
    check_cases(
        {
            {"[0,128,255]", "0.128.255"},
            {"[ 1 , 2 , 3 ]", "1.2.3"},
            {"[1,2]", "!field `seed`: invalid length 2, expected 3"},
            {"[1,2,3,4]", "!field `seed`: invalid length 4, expected 3"},
            {"[]", "!invalid length 0, expected 3"},
            {"[1,256,3]", "!field `seed`: invalid value 256 at index 1, expected an integer 0..255"},
            {"[1,2,-1]", "!invalid value -1 at index 2"},
            {"[1,2.0,3]", "!at index 1"},
            {"[1,\"2\",3]", "!invalid value a string at index 1"},
            {"[1,[2],3]", "!invalid value an array at index 1"},
            {"\"abc\"", "!field `seed`: invalid type: a string, expected an array"},
            {"{}", "!invalid type: an object, expected an array"},
        },
        read3);
}

// A bare string is a tag without payload; an object with exactly one member gives its name as tag
// and its value as payload. An object with no member or with two is refused.
TEST(JsonReader, VariantsInExternalTagForm) {
    auto read = [](JsonElement root) {
        JsonVariant variant = read_variant(root, "message");
        std::string out(variant.tag);
        // The payload is read as a field of its own, which is why 70000 is reported against `port`
        // and not against `message`.
        if (variant.payload) out += "=" + std::to_string(read_u16(*variant.payload, "port"));
        return out;
    };
    check_cases(
        {
            {R"("Ping")", "Ping"},
            {R"({"AnnounceListeningPort":7337})", "AnnounceListeningPort=7337"},
            {R"({})", "!field `message`: invalid type: an object, expected a variant name"},
            {R"({"A":1,"B":2})", "!expected a variant name or an object with one member"},
            {R"(5)", "!invalid type: 5"},
            {R"({"AnnounceListeningPort":70000})", "!field `port`: invalid value 70000"},
        },
        read);
}

TEST(JsonReader, ReaderMayParseAgainWhileItsDocumentIsOpen) {
    auto outer = read_json(R"({"inner":"{\"a\":[1,2,3]}","after":9})", [](JsonElement root) {
        JsonObjectReader object(root, {"inner", "after"});
        // The inner document is the text of a string in the outer one, parsed before the outer
        // callback has finished.
        auto inner = read_json(read_string(object.required("inner"), "inner"), [](JsonElement inner_root) {
            JsonObjectReader inner_object(inner_root, {"a"});
            return read_byte_array<3>(inner_object.required("a"), "a");
        });
        // The sum proves both reads: 9 from `after` plus 3, the last inner byte, makes 12. A
        // failed inner read would give 109.
        EXPECT_TRUE(inner.ok());
        // The outer document must still be intact after the nested parse.
        return read_u8(object.required("after"), "after") + (inner.ok() ? inner.value()[2] : 100);
    });
    ASSERT_TRUE(outer.ok()) << outer.error();
    EXPECT_EQ(outer.value(), 12);

    // The per-thread parser is released after a failure as well as after success.
    EXPECT_FALSE(read_json("{", [](JsonElement) { return 0; }).ok());
    // Here the JSON is valid and the failure comes from the field reader, a different way out of
    // the callback than the syntax error above.
    EXPECT_FALSE(read_json("[]", [](JsonElement root) { return int(read_u8(root, "x")); }).ok());
    auto again = read_json("[4]", [](JsonElement root) { return read_byte_array<1>(root, "x")[0]; });
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value(), 4);

    // A document above the shared parser's size is read by a parser of its own.
    const std::string big = "{\"skip\":\"" + std::string(1200000, 'x') + "\",\"n\":3}";
    // `n` follows the long string, so the reader has to get past all 1200000 characters to find
    // it.
    auto large = read_json(big, [](JsonElement root) {
        JsonObjectReader object(root, {"n"});
        return read_u8(object.required("n"), "n");
    });
    ASSERT_TRUE(large.ok()) << large.error();
    EXPECT_EQ(large.value(), 3);
}

}  // namespace
}  // namespace quorl::data

/*
 * Pins down the two forms of a message, the fixed 512-byte block and the JSON object, together
 * with how a new public message and its identifier are made. The binary tests compute the offset
 * of each field by hand and compare `to_bytes` with it, then send blocks back through
 * `from_bytes`, whole and with single bytes changed. The JSON tests compare `to_json` with literal
 * text and feed `message_from_json` objects assembled from name and value pairs, so that one
 * member at a time can be altered, dropped or repeated. Expected errors are part of the contract
 * and are matched by text.
 */
#include "data/message.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <string>

#include "util/error.h"

namespace quorl::data {
namespace {

// A message whose every field holds distinct, recognisable bytes.
Message sample_message(std::uint64_t timestamp, MessageType type, bool with_recipient) {
    // Content counts from 0 to 255 and the other byte fields start at bases of their own (0x40,
    // 0xA0, 0xC0, 0xE0, 1), so a field that is swapped or shifted fails to compare. No padding
    // byte is zero, which keeps the end of the encoding distinct from the zero fill.
    Message m;
    m.timestamp = timestamp;
    for (std::size_t i = 0; i < m.content.size(); ++i) m.content[i] = static_cast<std::uint8_t>(i);
    for (std::size_t i = 0; i < m.signature.size(); ++i) m.signature[i] = static_cast<std::uint8_t>(0x40 + i);
    for (std::size_t i = 0; i < 32; ++i) m.proof_of_work[i] = static_cast<std::uint8_t>(0xA0 + i);
    m.message_type = type;
    // Without a recipient the optional stays empty, which the encoding treats differently from a
    // hash of zeros.
    if (with_recipient) {
        Bytes32 r{};
        for (std::size_t i = 0; i < 32; ++i) r[i] = static_cast<std::uint8_t>(0xC0 + i);
        m.recipient_hash = r;
    }
    for (std::size_t i = 0; i < 32; ++i) m.message_id[i] = static_cast<std::uint8_t>(0xE0 + i);
    for (std::size_t i = 0; i < m.padding.size(); ++i) m.padding[i] = static_cast<std::uint8_t>(1 + i);
    return m;
}

// Reference SHA3-256 straight from OpenSSL's one-shot API.
Bytes32 reference_sha3(const Bytes& input) {
    Bytes32 out{};
    unsigned int len = 0;
    // EVP_Digest returns 1 on success; the digest fills exactly the 32 bytes of `out`.
    EXPECT_EQ(EVP_Digest(input.data(), input.size(), out.data(), &len, EVP_sha3_256(), nullptr), 1);
    return out;
}

// The timestamp takes 1, 3, 5 or 9 bytes. Values up to 250 are a single byte; above that a tag of
// 251, 252 or 253 announces 2, 4 or 8 bytes, lowest first. For example, 1765000000 is 0x6933C340
// and becomes 252, 64, 195, 51, 105. Every later field moves with that length, so the whole layout
// is checked for each width.
TEST(MessageEncoding, TimestampVarintAndLayout) {
    struct Case {
        std::uint64_t timestamp;
        Bytes prefix;
    };
    const Case cases[] = {
        {0, {0}},
        {250, {250}},
        {251, {251, 251, 0}},
        {65535, {251, 255, 255}},
        {65536, {252, 0, 0, 1, 0}},
        {1765000000, {252, 64, 195, 51, 105}},
        {4294967295, {252, 255, 255, 255, 255}},
        {4294967296, {253, 0, 0, 0, 0, 1, 0, 0, 0}},
        {UINT64_MAX, {253, 255, 255, 255, 255, 255, 255, 255, 255}},
    };
    for (const auto& c : cases) {
        for (bool with_recipient : {false, true}) {
            SCOPED_TRACE(std::to_string(c.timestamp) + (with_recipient ? " with recipient" : ""));
            const Message m = sample_message(c.timestamp, MessageType::DirectMessage, with_recipient);
            const auto block = to_bytes(m);

            // timestamp, 256 + 64 + 32 raw bytes, type, option tag [+32], id 32, padding 56.
            const std::size_t t = c.prefix.size();
            // The length runs from 443 bytes (one-byte timestamp, no recipient) to 483 (nine
            // bytes, with recipient), so there is always room for a zero fill in the block.
            const std::size_t expected_length = t + 256 + 64 + 32 + 1 + 1 + (with_recipient ? 32 : 0) + 32 + 56;
            // `encode_message` gives the bare encoding, while `to_bytes` extends it with zeros to
            // the fixed size.
            EXPECT_EQ(encode_message(m).size(), expected_length);
            EXPECT_TRUE(std::equal(c.prefix.begin(), c.prefix.end(), block.begin()));
            EXPECT_TRUE(std::equal(m.content.begin(), m.content.end(), block.begin() + t));
            EXPECT_TRUE(std::equal(m.signature.begin(), m.signature.end(), block.begin() + t + 256));
            EXPECT_TRUE(std::equal(m.proof_of_work.begin(), m.proof_of_work.end(), block.begin() + t + 320));
            // 352 is content, signature and proof of work together: 256 + 64 + 32. From here the
            // position is carried along, because the recipient takes up space only when present.
            std::size_t at = t + 352;
            EXPECT_EQ(block[at++], 1);  // DirectMessage
            // The option tag is written in either case; only the 32 bytes behind it are left out.
            EXPECT_EQ(block[at++], with_recipient ? 1 : 0);
            if (with_recipient) {
                EXPECT_TRUE(std::equal(m.recipient_hash->begin(), m.recipient_hash->end(), block.begin() + at));
                at += 32;
            }
            EXPECT_TRUE(std::equal(m.message_id.begin(), m.message_id.end(), block.begin() + at));
            EXPECT_TRUE(std::equal(m.padding.begin(), m.padding.end(), block.begin() + at + 32));
            EXPECT_EQ(at + 32 + 56, expected_length);
            // ASSERT stops at the first wrong byte instead of reporting each one that follows.
            for (std::size_t i = expected_length; i < MESSAGE_SIZE; ++i) ASSERT_EQ(block[i], 0) << "byte " << i;
        }
    }
}

// The count is 5 for the timestamp, 256 + 64 + 32 for the raw fields, 1 for the type, 1 for the
// option tag, 32 for the identifier and 56 for the padding, which makes 447.
TEST(MessageEncoding, PresentDayMessageIs447BytesThenZeroFill) {
    Message m = Message::new_public("hello");
    m.padding.fill(0xFF);  // make the end of the encoding visible
    // The five-byte timestamp form holds only between these bounds; outside them the fixed offsets
    // below would not apply.
    ASSERT_GT(m.timestamp, 65535u);
    ASSERT_LT(m.timestamp, 4294967296u);
    const auto block = to_bytes(m);
    EXPECT_EQ(block.size(), MESSAGE_SIZE);
    EXPECT_EQ(block[0], 252);
    // Index 446 is the last padding byte, so the encoding ends exactly here.
    EXPECT_EQ(block[446], 0xFF);
    for (std::size_t i = 447; i < MESSAGE_SIZE; ++i) ASSERT_EQ(block[i], 0) << "byte " << i;
}

TEST(MessageEncoding, RoundTripsForBothTypesWithAndWithoutRecipient) {
    for (auto type : {MessageType::Public, MessageType::DirectMessage}) {
        for (bool with_recipient : {false, true}) {
            // One timestamp for each encoded width: 1, 3, 5 and 9 bytes.
            for (std::uint64_t timestamp : {std::uint64_t{0}, std::uint64_t{251}, std::uint64_t{1765000000}, UINT64_MAX}) {
                const Message m = sample_message(timestamp, type, with_recipient);
                auto decoded = from_bytes(to_bytes(m));
                ASSERT_TRUE(decoded.ok()) << decoded.error();
                EXPECT_EQ(decoded.value(), m);
            }
        }
    }
    // The all-zero block is the encoding of the all-zero public message.
    std::array<std::uint8_t, MESSAGE_SIZE> zero{};
    // Zero is a valid value in every position: timestamp 0 in one byte, type 0 for public, option
    // tag 0 for no recipient. A block of zeros therefore decodes instead of being refused as
    // empty.
    auto decoded = from_bytes(zero);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(decoded.value(), Message{});
}

TEST(MessageDecoding, RejectsWrongLengthsAndInvalidFields) {
    // Empty, one byte short and one byte long: the length must match exactly, and surplus bytes
    // are not ignored.
    for (std::size_t length : {std::size_t{0}, std::size_t{511}, std::size_t{513}}) {
        Bytes input(length, 0);
        auto result = from_bytes(input);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), "Expected 512 bytes, got " + std::to_string(length));
    }

    // A valid block serves as the base, so the single byte changed in each case is the only
    // possible cause of its failure.
    const auto good = to_bytes(sample_message(1765000000, MessageType::Public, false));
    // The type follows a five-byte timestamp and the 352 bytes of raw fields, at offset 357.
    // Another timestamp width in `good` would move it.
    constexpr std::size_t kTypeOffset = 5 + 352;
    struct Case {
        const char* name;
        std::size_t offset;
        std::uint8_t value;
        const char* error;
    };
    // The type is read as an integer of the same variable form as the timestamp, so 250 is still a
    // one-byte value and fails as an unknown type. Tags 254 and 255 announce no width and fail
    // before any value is formed.
    const Case cases[] = {
        {"message type 2", kTypeOffset, 2, "invalid message type 2, expected 0 or 1"},
        {"message type 250", kTypeOffset, 250, "invalid message type 250, expected 0 or 1"},
        {"option tag 2", kTypeOffset + 1, 2, "invalid option tag 2, expected 0 or 1"},
        {"integer tag 254", 0, 254, "invalid integer tag 254"},
        {"integer tag 255", 0, 255, "invalid integer tag 255"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto block = good;
        block[c.offset] = c.value;
        auto result = from_bytes(block);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.error);
    }

    // A type index whose wide form does not fit 32 bits.
    auto wide = good;
    // Tag 253 makes the next eight bytes the type index: the option tag 0 and the identifier bytes
    // E0 to E6. Read lowest first, they give a number far above 32 bits.
    wide[kTypeOffset] = 253;
    auto result = from_bytes(wide);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().find("does not fit"), std::string::npos) << result.error();
}

TEST(MessageCreation, NewPublicFillsTheRecord) {
    // Clock readings on both sides bound the timestamp, so the test holds even if the second
    // changes during the call.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    const Message empty = Message::new_public("");
    const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_GE(empty.timestamp, static_cast<std::uint64_t>(before));
    EXPECT_LE(empty.timestamp, static_cast<std::uint64_t>(after));
    EXPECT_EQ(empty.content, (std::array<std::uint8_t, 256>{}));
    EXPECT_EQ(empty.message_type, MessageType::Public);
    EXPECT_FALSE(empty.recipient_hash);
    EXPECT_EQ(empty.signature, (std::array<std::uint8_t, 64>{}));
    EXPECT_EQ(empty.proof_of_work, Bytes32{});
    EXPECT_EQ(empty.padding, (std::array<std::uint8_t, 56>{}));
    // The identifier is set even for an empty text, unlike the signature, proof of work and
    // padding, which stay zero.
    EXPECT_NE(empty.message_id, Bytes32{});

    // Content holds 256 bytes: `y` at index 255 is the last one kept and `z` at 256 the first one
    // dropped.
    std::string long_text(300, 'x');
    long_text[255] = 'y';
    long_text[256] = 'z';
    const Message cut = Message::new_public(long_text);
    EXPECT_EQ(cut.content[0], 'x');
    EXPECT_EQ(cut.content[255], 'y');

    // A multi-byte character across byte 256 is cut by bytes.
    std::string euro(255, 'a');
    // The three-byte character starts at index 255, so only its first byte, E2, fits. Content can
    // therefore end in incomplete UTF-8, and code that shows it as text must cope with that.
    euro += "\xe2\x82\xac";
    const Message split_char = Message::new_public(euro);
    EXPECT_EQ(split_char.content[255], 0xe2);

    // Both calls may fall in the same second, so the identifiers have to differ by more than text
    // and timestamp.
    const Message a = Message::new_public("same text");
    const Message b = Message::new_public("same text");
    EXPECT_EQ(a.content, b.content);
    EXPECT_NE(a.message_id, b.message_id);
}

// The hash input is rebuilt by hand and run through the reference digest, so a change in the
// order, width or wording of any part changes the identifier and fails here.
TEST(MessageCreation, IdentifierHashesTheFieldsInOrder) {
    std::array<std::uint8_t, 256> content{};
    content[0] = 'h';
    content[1] = 'i';
    std::array<std::uint8_t, 16> nonce{};
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0x10 + i);
    // Eight different bytes, so that a wrong byte order cannot go unnoticed.
    const std::uint64_t timestamp = 0x0102030405060708;

    // All 256 content bytes go in, trailing zeros included, not just the two letters. With 8 for
    // the timestamp, 6 for "public", 16 for the nonce and 16 for the closing label, the input is
    // 302 bytes; the texts go in without a terminating zero.
    Bytes input(content.begin(), content.end());
    for (std::uint8_t b : {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}) input.push_back(b);
    for (char c : std::string("public")) input.push_back(static_cast<std::uint8_t>(c));
    input.insert(input.end(), nonce.begin(), nonce.end());
    for (char c : std::string("quorl_message_id")) input.push_back(static_cast<std::uint8_t>(c));

    EXPECT_EQ(derive_message_id(content, timestamp, nonce), reference_sha3(input));
}

TEST(MessageJson, WriterIsCompactInDeclarationOrder) {
    Message m;
    m.timestamp = 1765000000;
    m.content[0] = 104;
    m.content[255] = 255;
    m.message_type = MessageType::DirectMessage;

    // Builds an array of zeros with one chosen element. An index beyond the count, such as 99
    // below, never matches and leaves only zeros.
    auto numbers = [](std::size_t count, std::size_t index, int value) {
        std::string out = "[";
        for (std::size_t i = 0; i < count; ++i) {
            out += (i == index ? std::to_string(value) : "0");
            out += (i + 1 == count ? "]" : ",");
        }
        return out;
    };
    std::string content = "[104";
    for (int i = 1; i < 256; ++i) content += (i == 255 ? ",255]" : ",0");

    // An absent recipient is written as null and not left out, so the object always has the same
    // eight members.
    const std::string expected = "{\"timestamp\":1765000000,\"content\":" + content +
                                 ",\"signature\":" + numbers(64, 99, 0) + ",\"proof_of_work\":" + numbers(32, 99, 0) +
                                 ",\"message_type\":\"DirectMessage\",\"recipient_hash\":null,\"message_id\":" +
                                 numbers(32, 99, 0) + ",\"padding\":" + numbers(56, 99, 0) + "}";
    EXPECT_EQ(to_json(m), expected);

    m.recipient_hash = Bytes32{};
    (*m.recipient_hash)[31] = 9;
    m.message_type = MessageType::Public;
    const std::string with_recipient = to_json(m);
    // Only the stretch around the recipient is compared: a present hash becomes an array of 32
    // numbers in the place where null stood.
    EXPECT_NE(with_recipient.find("\"message_type\":\"Public\",\"recipient_hash\":" + numbers(32, 31, 9) +
                                  ",\"message_id\":"),
              std::string::npos);
}

TEST(MessageJson, RoundTripsEveryShape) {
    for (auto type : {MessageType::Public, MessageType::DirectMessage}) {
        for (bool with_recipient : {false, true}) {
            // UINT64_MAX has to come back exactly, which a reader going through floating point
            // could not deliver.
            const Message m = sample_message(UINT64_MAX, type, with_recipient);
            auto read = message_from_json(to_json(m));
            ASSERT_TRUE(read.ok()) << read.error();
            EXPECT_EQ(read.value(), m);
        }
    }
    // Content is written as byte numbers, so the quotes and the newline need no escaping.
    const Message fresh = Message::new_public("round trip \"quoted\" \n text");
    auto read = message_from_json(to_json(fresh));
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read.value(), fresh);
}

// Builds a message object from members given as name/value text pairs, in the given order.
std::string object_of(const std::vector<std::pair<std::string, std::string>>& members) {
    // Values are inserted as they stand, so a JSON string must bring its own quotes. Names are not
    // checked for repeats, which the duplicate cases rely on.
    std::string out = "{";
    for (const auto& [name, value] : members) {
        if (out.size() > 1) out += ",";
        out += "\"" + name + "\":" + value;
    }
    return out + "}";
}

std::string zeros(std::size_t count) {
    // A count of 0 gives `[]`, used below for an array of length 0.
    std::string out = "[";
    for (std::size_t i = 0; i < count; ++i) out += (i ? ",0" : "0");
    return out + "]";
}

std::vector<std::pair<std::string, std::string>> full_members() {
    // A complete, valid object with timestamp 42 and no recipient; the success check in
    // `ReaderIsStrict` depends on both values.
    return {{"timestamp", "42"},          {"content", zeros(256)},   {"signature", zeros(64)},
            {"proof_of_work", zeros(32)}, {"message_type", "\"Public\""}, {"recipient_hash", "null"},
            {"message_id", zeros(32)},    {"padding", zeros(56)}};
}

TEST(MessageJson, ReaderIsStrict) {
    struct Case {
        std::string name;
        std::string json;
        std::string error;  // empty: must read
    };
    std::vector<Case> cases;
    // Replaces the value of one member and leaves the others valid, so the expected error can come
    // only from that field. A name that is not in the list would change nothing.
    auto with = [](const std::string& field, const std::string& value) {
        auto members = full_members();
        for (auto& member : members) {
            if (member.first == field) member.second = value;
        }
        return object_of(members);
    };
    auto without = [](const std::string& field) {
        auto members = full_members();
        std::erase_if(members, [&](const auto& member) { return member.first == field; });
        return object_of(members);
    };

    auto reversed = full_members();
    std::reverse(reversed.begin(), reversed.end());
    cases.push_back({"any order", object_of(reversed), ""});
    auto extra = full_members();
    extra.insert(extra.begin() + 2, {"unknown", "{\"nested\":[1,2,{}]}"});
    cases.push_back({"unknown member ignored", object_of(extra), ""});
    // `recipient_hash` is the one member that may be missing, with the same result as null; the
    // loop below shows that each of the other seven is required.
    cases.push_back({"missing recipient_hash is absent", without("recipient_hash"), ""});
    for (const char* field : {"timestamp", "content", "signature", "proof_of_work", "message_type", "message_id", "padding"}) {
        cases.push_back({std::string("missing ") + field, without(field), std::string("missing field `") + field + "`"});
    }
    // The repeated member carries the same value as the first and is still refused.
    auto duplicated = full_members();
    duplicated.push_back({"timestamp", "42"});
    cases.push_back({"duplicate timestamp", object_of(duplicated), "duplicate field `timestamp`"});
    // Null counts as an occurrence too, although it means the same as leaving the member out.
    auto duplicated_null = full_members();
    duplicated_null.push_back({"recipient_hash", "null"});
    cases.push_back({"duplicate recipient_hash", object_of(duplicated_null), "duplicate field `recipient_hash`"});
    struct Bad {
        const char* field;
        std::string value;
        const char* error;
    };
    // In the second padding row, `substr(2)` cuts the leading `[0` so that `[256` can take its
    // place. The array keeps its 56 elements and fails on the value, not on the length.
    const Bad bad[] = {
        {"content", zeros(255), "field `content`: invalid length 255, expected 256"},
        {"content", zeros(257), "field `content`: invalid length 257, expected 256"},
        {"signature", zeros(63), "field `signature`: invalid length 63, expected 64"},
        {"proof_of_work", zeros(33), "field `proof_of_work`: invalid length 33, expected 32"},
        {"recipient_hash", zeros(31), "field `recipient_hash`: invalid length 31, expected 32"},
        {"message_id", zeros(0), "field `message_id`: invalid length 0, expected 32"},
        {"padding", zeros(57), "field `padding`: invalid length 57, expected 56"},
        {"padding", "[256" + zeros(56).substr(2), "field `padding`: invalid value 256 at index 0"},
        {"timestamp", "-1", "field `timestamp`: invalid value -1"},
        {"timestamp", "1.5", "field `timestamp`: invalid type"},
        {"timestamp", "\"42\"", "field `timestamp`: invalid type"},
        {"message_type", "\"public\"", "field `message_type`: unknown variant"},
        {"message_type", "1", "field `message_type`: invalid type"},
    };
    // The label uses the first eight characters of the value, as the arrays run to hundreds.
    for (const auto& b : bad) cases.push_back({std::string(b.field) + " " + b.value.substr(0, 8), with(b.field, b.value), b.error});
    cases.push_back({"trailing bytes", object_of(full_members()) + "x", "invalid JSON"});
    cases.push_back({"array form is not a message", "[42]", "invalid type: an array, expected a message object"});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = message_from_json(c.json);
        if (c.error.empty()) {
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_EQ(result.value().timestamp, 42u);
            EXPECT_FALSE(result.value().recipient_hash);
        } else {
            ASSERT_FALSE(result.ok());
            // The error must begin with the expected text but may go on after it, so rows can
            // leave out the closing details.
            EXPECT_EQ(result.error().substr(0, c.error.size()), c.error) << result.error();
        }
    }
}

}  // namespace
}  // namespace quorl::data

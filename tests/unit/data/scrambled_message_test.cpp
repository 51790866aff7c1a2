/*
 * Tests splitting a message into four packets, checking single packets, rebuilding messages from a
 * mixed pile, and the JSON form of packets. A message's proof of work becomes the chain link of
 * its packets, each packet's seed is derived from that link and its sequence, and the XOR of the
 * four data blocks is the encoded message. Seeds and zero-bit counts are compared with hashes
 * computed here through OpenSSL. Since the link ties a group together, the tests give different
 * messages different tags.
 */
#include "data/scrambled_message.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>

#include "data/json_packet.h"
#include "data/json_writer.h"

namespace quorl::data {
namespace {

// Hashes label, data and the optional last byte joined without separators. `last` is optional
// rather than defaulting to zero because sequence 0 must still add a 00 byte, whereas the
// proof-of-work hash adds nothing.
Bytes32 reference_sha3(std::string_view label, ByteView data, std::optional<std::uint8_t> last = std::nullopt) {
    Bytes input(label.begin(), label.end());
    input.insert(input.end(), data.begin(), data.end());
    if (last) input.push_back(*last);
    Bytes32 out{};
    unsigned int len = 0;
    // EVP_Digest returns 1 on success. EXPECT is used because the ASSERT macros return without a
    // value and so cannot stand in a function that returns one.
    EXPECT_EQ(EVP_Digest(input.data(), input.size(), out.data(), &len, EVP_sha3_256(), nullptr), 1);
    return out;
}

unsigned reference_zero_bits(const Bytes32& link) {
    const Bytes32 h = reference_sha3("quorl_pow", link);
    unsigned bits = 0;
    for (std::uint8_t byte : h) {
        // The first non-zero byte ends the count: a hash beginning 00 00 1F gives 8 + 8 + 3 = 19.
        if (byte != 0) return bits + static_cast<unsigned>(std::countl_zero(byte));
        bits += 8;
    }
    return bits;
}

// A chain link whose proof-of-work hash has at least `bits` leading zero bits, found with the
// reference hash so that these tests do not lean on the search under test elsewhere.
Bytes32 link_with_zero_bits(unsigned bits, std::uint8_t tag) {
    Bytes32 link{};
    // The tag gives each caller its own family of links, and the counter in the last four bytes
    // varies within it. Nothing is random, so equal arguments give the same link on each run.
    link[0] = tag;
    for (std::uint32_t counter = 0;; ++counter) {
        for (int i = 0; i < 4; ++i) link[28 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter >> (8 * i));
        // Takes about 2^bits tries on average, 256 for 8 bits and 1024 for 10. With 0 bits the
        // first candidate is returned at once: the tag followed by 31 zero bytes.
        if (reference_zero_bits(link) >= bits) return link;
    }
}

Message message_with_pow(std::string_view text, const Bytes32& link) {
    Message m = Message::new_public(text);
    // Setting the link by hand means that the packets' seeds and the strength of their work are
    // known before the split.
    m.proof_of_work = link;
    return m;
}

std::array<std::uint8_t, MESSAGE_SIZE> xor_of(const std::array<ScrambledMessage, 4>& packets) {
    // Zero is the neutral start for XOR, and the order of the packets does not matter.
    std::array<std::uint8_t, MESSAGE_SIZE> block{};
    for (const auto& p : packets) {
        for (std::size_t j = 0; j < MESSAGE_SIZE; ++j) block[j] ^= p.data[j];
    }
    return block;
}

TEST(PacketSeed, HashesLabelChainLinkAndSequence) {
    Bytes32 link{};
    for (std::size_t i = 0; i < 32; ++i) link[i] = static_cast<std::uint8_t>(i * 7);
    // 255 lies outside the sequences a packet may have, yet still gets a seed: the range is
    // enforced by validation, not by the derivation.
    for (std::uint8_t sequence : {0, 1, 3, 255}) {
        EXPECT_EQ(derive_packet_seed(link, sequence), reference_sha3("quorl_packet_seed_v1", link, sequence));
    }
}

TEST(SplitMessage, SharesXorToTheBlockAndValidate) {
    const Bytes32 link = link_with_zero_bits(8, 1);
    const Message m = message_with_pow("split me", link);
    const auto packets = split_message(m);
    // A second split of the same message shows which parts are random and which are fixed.
    const auto again = split_message(m);

    EXPECT_EQ(xor_of(packets), to_bytes(m));
    EXPECT_EQ(xor_of(again), to_bytes(m));
    std::set<Bytes32> seeds;
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(packets[i].sequence, i);
        EXPECT_EQ(packets[i].chain_link, link);
        EXPECT_FALSE(packets[i].received_at);
        EXPECT_EQ(validate_packet(packets[i], 8), PacketValidity::Accepted);
        seeds.insert(packets[i].packet_seed);
        // Fresh pads every time: no share repeats between two splits, and none is the block.
        EXPECT_NE(packets[i].data, again[i].data);
        EXPECT_NE(packets[i].data, to_bytes(m));
    }
    // Four different seeds from one link show that the sequence takes part in the derivation.
    EXPECT_EQ(seeds.size(), 4u);
    EXPECT_EQ(packets[0].packet_seed, again[0].packet_seed);  // seeds depend on the chain link only
}

// check_packet runs the same table and also counts the work of what it accepts.
TEST(ValidatePacket, FormatIsCheckedBeforeProofOfWork) {
    const Bytes32 link = link_with_zero_bits(10, 2);
    // The search asks for at least 10 bits and may find more, so the real count is measured; the
    // table needs it to test the exact boundary.
    const unsigned zero_bits = reference_zero_bits(link);
    const auto packets = split_message(message_with_pow("validate", link));
    const ScrambledMessage good = packets[2];

    // Changes a copy of the valid packet, so the cases cannot affect each other.
    auto with = [&](auto change) {
        ScrambledMessage p = good;
        change(p);
        return p;
    };
    struct Case {
        const char* name;
        ScrambledMessage packet;
        std::uint8_t min_bits;
        PacketValidity expected;
    };
    // The seed ties link and sequence together, so a change to any one of the three is a format
    // error. That is why a flipped chain link is reported as BadFormat and not as weak work,
    // although its proof-of-work hash changes too.
    const Case cases[] = {
        {"good at its exact difficulty", good, static_cast<std::uint8_t>(zero_bits), PacketValidity::Accepted},
        {"good at zero", good, 0, PacketValidity::Accepted},
        {"one bit short", good, static_cast<std::uint8_t>(zero_bits + 1), PacketValidity::InsufficientProofOfWork},
        {"far short", good, 255, PacketValidity::InsufficientProofOfWork},
        {"sequence 4", with([](auto& p) { p.sequence = 4; }), 0, PacketValidity::BadFormat},
        {"sequence 4 with its own seed",
         with([](auto& p) {
             // The seed matches the sequence here, so only the range check can turn this packet
             // down.
             p.sequence = 4;
             p.packet_seed = derive_packet_seed(p.chain_link, 4);
         }),
         0, PacketValidity::BadFormat},
        {"sequence of another packet", with([](auto& p) { p.sequence = 1; }), 0, PacketValidity::BadFormat},
        {"seed bit flipped", with([](auto& p) { p.packet_seed[31] ^= 0x01; }), 0, PacketValidity::BadFormat},
        {"chain link bit flipped", with([](auto& p) { p.chain_link[0] ^= 0x80; }), 0, PacketValidity::BadFormat},
        {"bad format wins over weak work", with([](auto& p) { p.packet_seed[0] ^= 0x01; }), 255,
         PacketValidity::BadFormat},
        {"data and received_at are not inspected",
         with([](auto& p) {
             // The payload takes no part in the check, so a packet with altered data is still
             // accepted; damage there shows only after reassembly.
             p.data.fill(0xAB);
             p.received_at = -7;
         }),
         static_cast<std::uint8_t>(zero_bits), PacketValidity::Accepted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(validate_packet(c.packet, c.min_bits), c.expected);
        // The intake's check agrees, and counts the work of what it accepts, at zero too.
        const PacketCheck check = check_packet(c.packet, c.min_bits);
        EXPECT_EQ(check.validity, c.expected);
        // The work counted is the link's full number of zero bits, not the minimum asked for, and
        // a refused packet counts as 0.
        EXPECT_EQ(check.work_bits, c.expected == PacketValidity::Accepted ? zero_bits : 0u);
    }
}

// Lets results be compared without relying on the order in which messages come back. It sorts its
// own copy, and the texts within a case differ, so the order is definite.
std::vector<Message> sorted_by_text(std::vector<Message> messages) {
    std::sort(messages.begin(), messages.end(), [](const Message& a, const Message& b) { return a.content < b.content; });
    return messages;
}

TEST(ReassembleMessages, CompleteGroupsOnlyFirstPacketWins) {
    // Reassembly takes no minimum difficulty, so links without any work will do; tags 10, 11 and
    // 12 keep the three groups apart.
    const Message a = message_with_pow("message a", link_with_zero_bits(0, 10));
    const Message b = message_with_pow("message b", link_with_zero_bits(0, 11));
    const auto pa = split_message(a);
    const auto pb = split_message(b);

    // Only the data is wrong here. Sequence, link and seed are still valid, so this counts as
    // another copy of packet 2.
    ScrambledMessage corrupt_dup = pa[2];
    corrupt_dup.data.fill(0x5A);
    ScrambledMessage bad_sequence = pa[0];
    bad_sequence.sequence = 5;
    // The altered seed no longer matches link and sequence, so this packet is malformed and must
    // not stand in for packet 1.
    ScrambledMessage bad_seed = pb[1];
    bad_seed.packet_seed[3] ^= 0x10;
    bad_seed.data.fill(0x11);

    // A complete group whose block does not decode (message type byte 2).
    Message broken = message_with_pow("broken", link_with_zero_bits(0, 12));
    auto pbroken = split_message(broken);
    // The other three shares stay as they are, so a bit flipped in one share flips the same bit of
    // the combined block.
    pbroken[3].data[5 + 352] ^= 2;

    struct Case {
        const char* name;
        std::vector<ScrambledMessage> packets;
        std::vector<Message> expected;
    };
    // Arrival order matters only between copies of the same packet. In the malformed case bad_seed
    // comes before the real pb[1], and the group still completes, so a refused packet leaves its
    // slot open. An undecodable group is dropped without harming the complete group beside it.
    const Case cases[] = {
        {"nothing", {}, {}},
        {"three of four", {pa[0], pa[1], pa[3]}, {}},
        {"four in any order", {pa[3], pa[1], pa[0], pa[2]}, {a}},
        {"duplicate after the original is ignored", {pa[0], pa[1], pa[2], corrupt_dup, pa[3], pa[2]}, {a}},
        {"two interleaved", {pa[0], pb[3], pa[1], pb[2], pa[2], pb[1], pa[3], pb[0]}, {a, b}},
        {"malformed packets are skipped", {bad_sequence, pb[0], bad_seed, pb[1], pb[2], pb[3]}, {b}},
        {"malformed packet cannot fill a slot", {pb[0], bad_seed, pb[2], pb[3]}, {}},
        {"undecodable block dropped", {pbroken[0], pbroken[1], pbroken[2], pbroken[3], pa[0], pa[1], pa[2], pa[3]}, {a}},
        {"only undecodable", {pbroken[0], pbroken[1], pbroken[2], pbroken[3]}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sorted_by_text(reassemble_messages(c.packets)), sorted_by_text(c.expected));
    }

    // A duplicate seen first takes the slot: its group yields the corrupted block or nothing.
    auto first_wins = reassemble_messages({corrupt_dup, pa[0], pa[1], pa[2], pa[3]});
    // A loop instead of a fixed size lets both outcomes pass, an empty result or a message other
    // than the original.
    for (const auto& m : first_wins) EXPECT_NE(m, a);
}

TEST(ReassembleMessages, ManyShuffledMessages) {
    std::vector<ScrambledMessage> packets;
    std::vector<Message> expected;
    for (int i = 0; i < 50; ++i) {
        Message m = message_with_pow("message " + std::to_string(100 + i), link_with_zero_bits(0, static_cast<std::uint8_t>(i)));
        // Changed before the split, so all four packets carry the new link. This could spoil the
        // work found for the link, but 0 bits were asked for.
        m.proof_of_work[1] = 0xEE;  // distinct from the links of the other tests
        expected.push_back(m);
        for (const auto& p : split_message(m)) packets.push_back(p);
    }
    // A fixed seed keeps the shuffle repeatable for a given standard library. The 200 packets of
    // 50 messages end up interleaved, so many groups are open at once.
    std::mt19937 rng(7);
    std::shuffle(packets.begin(), packets.end(), rng);
    EXPECT_EQ(sorted_by_text(reassemble_messages(packets)), sorted_by_text(expected));
}

ScrambledMessage sample_packet(std::optional<std::int32_t> received_at) {
    ScrambledMessage p;
    p.sequence = 3;
    // The seed is not derived from the link, so this packet would fail validation. The JSON tests
    // can use it because reading and writing check the shape only.
    for (std::size_t i = 0; i < 32; ++i) {
        p.packet_seed[i] = static_cast<std::uint8_t>(i);
        p.chain_link[i] = static_cast<std::uint8_t>(255 - i);
    }
    // The cast keeps the low 8 bits, so the pattern wraps: index 9 gives 279 - 256 = 23. The bytes
    // thus include numbers of one, two and three digits.
    for (std::size_t i = 0; i < MESSAGE_SIZE; ++i) p.data[i] = static_cast<std::uint8_t>(i * 31);
    p.received_at = received_at;
    return p;
}

TEST(PacketJson, CompactObjectInDeclarationOrderRoundTrips) {
    // The bytes not set here are expected to be zero, which keeps the expected text easy to build
    // by hand.
    ScrambledMessage small;
    small.sequence = 2;
    small.packet_seed[0] = 255;
    small.chain_link[31] = 10;
    small.data[511] = 7;
    // Writes `count` zeros with one replaced: zeros_then(4, 1, "7") gives [0,7,0,0].
    auto zeros_then = [](std::size_t count, std::size_t index, const std::string& value) {
        std::string out = "[";
        for (std::size_t i = 0; i < count; ++i) out += (i ? "," : "") + (i == index ? value : std::string("0"));
        return out + "]";
    };
    const std::string body = "{\"sequence\":2,\"packet_seed\":" + zeros_then(32, 0, "255") +
                             ",\"chain_link\":" + zeros_then(32, 31, "10") + ",\"data\":" + zeros_then(512, 511, "7");
    // A missing time is written as null, not left out, so the object has the same five members
    // either way.
    EXPECT_EQ(to_json(small), body + ",\"received_at\":null}");
    small.received_at = -5;
    EXPECT_EQ(to_json(small), body + ",\"received_at\":-5}");

    // Zero must stay distinct from absent, and the two limits show that the full signed 32-bit
    // range survives.
    for (auto received_at : {std::optional<std::int32_t>{}, std::optional<std::int32_t>{0},
                             std::optional<std::int32_t>{1765000000}, std::optional<std::int32_t>{INT32_MIN},
                             std::optional<std::int32_t>{INT32_MAX}}) {
        const ScrambledMessage p = sample_packet(received_at);
        // The leading x shows that append_json adds to the text already there instead of replacing
        // it.
        std::string out = "x";
        append_json(out, p);
        EXPECT_EQ(out, "x" + to_json(p));
        auto read = packet_from_json(to_json(p));
        ASSERT_TRUE(read.ok()) << read.error();
        EXPECT_EQ(read.value(), p);
    }
}

TEST(PacketJson, ReaderIsStrictAndAcceptsTheArrayForm) {
    const ScrambledMessage p = sample_packet(12);
    auto member = [](std::string name, ByteView bytes) {
        std::string out = "\"" + name + "\":";
        append_json_bytes(out, bytes);
        return out;
    };
    const std::string seq = "\"sequence\":3";
    const std::string seed = member("packet_seed", p.packet_seed);
    const std::string link = member("chain_link", p.chain_link);
    const std::string data = member("data", p.data);
    const std::string at = "\"received_at\":12";
    auto obj = [](std::initializer_list<std::string> members) {
        std::string out = "{";
        // A size above 1 means that something follows the bracket, so a comma is due. Members are
        // joined unchecked, which lets the table build objects with missing, repeated or unknown
        // ones.
        for (const auto& m : members) out += (out.size() > 1 ? "," : "") + m;
        return out + "}";
    };
    auto arr = [](std::initializer_list<std::string> values) {
        std::string out = "[";
        for (const auto& v : values) out += (out.size() > 1 ? "," : "") + v;
        return out + "]";
    };
    // Drops the name and its colon, as the array form holds bare values: "sequence":3 becomes 3.
    auto value_of = [](const std::string& m) { return m.substr(m.find(':') + 1); };
    std::string data511 = "\"data\":[" + value_of(data).substr(1);
    // Cutting at the last comma removes the 512th number and the closing bracket, which is then
    // put back, as [1,2,3] would become [1,2].
    data511 = data511.substr(0, data511.rfind(',')) + "]";

    struct Case {
        const char* name;
        std::string json;
        std::string result;  // "ok", "absent" (read with received_at absent) or the error's start
    };
    // The object form may leave received_at out, but the array form must have all five entries,
    // with null for an absent time. A repeated member is an error even when its second value is
    // null. Lists must have their exact length: the 33-byte seed is made by putting an extra 0 in
    // front. The truncated text breaks off inside packet_seed.
    const Case cases[] = {
        {"declaration order", obj({seq, seed, link, data, at}), "ok"},
        {"any order", obj({at, data, link, seed, seq}), "ok"},
        {"unknown members ignored", obj({"\"x\":[1,{\"y\":null}]", seq, seed, link, data, at, "\"z\":\"w\""}), "ok"},
        {"missing received_at is absent", obj({seq, seed, link, data}), "absent"},
        {"null received_at is absent", obj({seq, seed, link, data, "\"received_at\":null"}), "absent"},
        {"array form", arr({"3", value_of(seed), value_of(link), value_of(data), "12"}), "ok"},
        {"array form with null", arr({"3", value_of(seed), value_of(link), value_of(data), "null"}), "absent"},
        {"array form of four", arr({"3", value_of(seed), value_of(link), value_of(data)}),
         "field `packet`: invalid length 4, expected 5"},
        {"array form of six", arr({"3", value_of(seed), value_of(link), value_of(data), "12", "0"}),
         "field `packet`: invalid length 6, expected 5"},
        {"data of 511", obj({seq, seed, link, data511, at}), "field `data`: invalid length 511, expected 512"},
        {"seed of 33", obj({seq, "\"packet_seed\":[0," + value_of(seed).substr(1), link, data, at}),
         "field `packet_seed`: invalid length 33, expected 32"},
        {"missing data", obj({seq, seed, link, at}), "missing field `data`"},
        {"missing sequence", obj({seed, link, data, at}), "missing field `sequence`"},
        {"missing packet_seed", obj({seq, link, data, at}), "missing field `packet_seed`"},
        {"missing chain_link", obj({seq, seed, data, at}), "missing field `chain_link`"},
        {"duplicate sequence", obj({seq, seed, link, data, at, "\"sequence\":3"}), "duplicate field `sequence`"},
        {"duplicate received_at", obj({seq, seed, link, data, at, "\"received_at\":null"}), "duplicate field `received_at`"},
        {"sequence 256", obj({"\"sequence\":256", seed, link, data, at}), "field `sequence`: invalid value 256"},
        {"received_at too large", obj({seq, seed, link, data, "\"received_at\":2147483648"}),
         "field `received_at`: invalid value 2147483648"},
        {"received_at text", obj({seq, seed, link, data, "\"received_at\":\"12\""}), "field `received_at`: invalid type"},
        {"byte out of range", obj({seq, seed, "\"chain_link\":[256" + value_of(link).substr(value_of(link).find(',')), data, at}),
         "field `chain_link`: invalid value 256 at index 0"},
        {"not a packet", "\"packet\"", "invalid type: a string, expected a packet object or array"},
        {"trailing bytes", obj({seq, seed, link, data, at}) + ",", "invalid JSON"},
        {"truncated", obj({seq, seed, link, data, at}).substr(0, 100), "invalid JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = packet_from_json(c.json);
        if (c.result == "ok" || c.result == "absent") {
            ASSERT_TRUE(read.ok()) << read.error();
            ScrambledMessage expected = p;
            // A member left out and an explicit null both read as an empty time.
            if (c.result == "absent") expected.received_at.reset();
            EXPECT_EQ(read.value(), expected);
        } else {
            ASSERT_FALSE(read.ok());
            // Only the beginning is compared, so an error may carry more detail after the expected
            // text.
            EXPECT_EQ(read.error().substr(0, c.result.size()), c.result) << read.error();
        }
    }
}

TEST(PacketJson, NestedInALargerDocument) {
    const ScrambledMessage a = sample_packet(std::nullopt);
    const ScrambledMessage b = sample_packet(99);
    std::string body;
    JsonObjectWriter object(body);
    append_json(object.key("packet"), a);
    // key() returns the string that the value goes into, so the caller writes the whole array,
    // brackets and commas included, before closing the object.
    std::string& list = object.key("packets");
    list += '[';
    append_json(list, a);
    list += ',';
    append_json(list, b);
    list += ']';
    object.close();

    // read_packet hands back a plain packet inside the callback; a failure in it comes out as the
    // error of read_json, as the second half of the test shows.
    auto read = read_json(body, [](JsonElement root) {
        JsonObjectReader reader(root, {"packet", "packets"});
        std::vector<ScrambledMessage> out{read_packet(reader.required("packet"))};
        for (JsonElement element : read_array(reader.required("packets"), "packets")) out.push_back(read_packet(element));
        return out;
    });
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read.value(), (std::vector<ScrambledMessage>{a, a, b}));

    // Skips the 8 characters of "data":[ and replaces the first number, a single 0 in the sample
    // packet, with -1. find() stops at the first match, which belongs to the member "packet".
    body.replace(body.find("\"data\":[") + 8, 1, "-1");
    auto bad = read_json(body, [](JsonElement root) {
        JsonObjectReader reader(root, {"packet", "packets"});
        return read_packet(reader.required("packet"));
    });
    ASSERT_FALSE(bad.ok());
    // The error names the field and the index but not the enclosing member.
    EXPECT_EQ(bad.error(), "field `data`: invalid value -1 at index 0, expected an integer 0..255");
}

}  // namespace
}  // namespace quorl::data

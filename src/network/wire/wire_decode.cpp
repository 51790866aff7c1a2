/*
 * Turns the JSON text of a frame body into typed messages. The readers check tags, payloads and
 * members as they descend, and report a mismatch by throwing, so a half-read message is never
 * returned. The network reader unwraps the envelope and hands a Client payload to the client
 * reader. decode_frame parses once, tries the envelope first and falls back to the two bare forms
 * only if the caller allows them.
 */
#include "network/wire/wire_decode.h"

#include <fmt/format.h>

#include "data/json_packet.h"
#include "data/json_reader.h"
#include "util/socket_address.h"

namespace quorl::network::wire {

namespace {

using data::JsonElement;
using data::JsonObjectReader;

// Being noreturn, it can end a reader that returns a value without a return statement after it.
[[noreturn]] void unknown_variant(std::string_view field, std::string_view tag) {
    data::throw_json_error(field, fmt::format("unknown variant `{}`", tag));
}

// Tells a tag that came without a payload apart from one whose payload has the wrong shape, and
// guards the dereference below.
JsonElement require_payload(const data::JsonVariant& variant, std::string_view field) {
    if (!variant.payload) {
        data::throw_json_error(field, fmt::format("variant `{}` needs a payload", variant.tag));
    }
    return *variant.payload;
}

std::vector<data::Bytes32> read_seeds(JsonElement value, std::string_view field) {
    std::vector<data::Bytes32> seeds;
    data::JsonArray array = data::read_array(value, field);
    // Sized from the elements really present in the parsed array, not from the batch_size the
    // message states.
    seeds.reserve(array.size());
    for (JsonElement element : array) seeds.push_back(data::read_byte_array<32>(element, field));
    return seeds;
}

ClientMessage read_client_message(JsonElement value) {
    constexpr std::string_view kField = "ClientMessage";
    data::JsonVariant variant = data::read_variant(value, kField);
    const std::string_view tag = variant.tag;

    // These three travel as a bare string such as "Ping". A payload is refused instead of ignored,
    // so each has one accepted form.
    if (tag == "Ping" || tag == "Pong" || tag == "RequestPeers") {
        if (variant.payload) {
            data::throw_json_error(kField, fmt::format("variant `{}` takes no payload", tag));
        }
        if (tag == "Ping") return Ping{};
        if (tag == "Pong") return Pong{};
        return RequestPeers{};
    }
    if (tag == "PeerList") {
        PeerList list;
        data::JsonArray array = data::read_array(require_payload(variant, kField), "PeerList");
        list.peers.reserve(array.size());
        for (JsonElement element : array) {
            auto parsed = parse_socket_address(data::read_string(element, "PeerList"));
            // One address that does not parse refuses the whole message; no shortened list is
            // returned.
            if (!parsed.endpoint) data::throw_json_error("PeerList", parsed.error);
            list.peers.push_back(*parsed.endpoint);
        }
        return list;
    }
    if (tag == "ScrambledMessage") {
        return ScrambledMessage{data::read_packet(require_payload(variant, kField), "ScrambledMessage")};
    }
    if (tag == "AnnounceListeningPort") {
        return AnnounceListeningPort{
            data::read_u16(require_payload(variant, kField), "AnnounceListeningPort")};
    }
    if (tag == "AnnounceOnionAddress") {
        return AnnounceOnionAddress{
            std::string(data::read_string(require_payload(variant, kField), "AnnounceOnionAddress"))};
    }
    if (tag == "SyncInventory") {
        // The braced names are the members read below, and the last argument labels the object in
        // errors. Both members are required, so an inventory without batch_size is refused, while
        // an empty seed array gives an empty vector.
        JsonObjectReader fields(require_payload(variant, kField), {"packet_seeds", "batch_size"},
                                "struct SyncInventory");
        SyncInventory m;
        m.packet_seeds = read_seeds(fields.required("packet_seeds"), "packet_seeds");
        m.batch_size = data::read_u32(fields.required("batch_size"), "batch_size");
        return m;
    }
    if (tag == "SyncRequest") {
        JsonObjectReader fields(require_payload(variant, kField), {"missing_seeds", "batch_size"},
                                "struct SyncRequest");
        SyncRequest m;
        m.missing_seeds = read_seeds(fields.required("missing_seeds"), "missing_seeds");
        m.batch_size = data::read_u32(fields.required("batch_size"), "batch_size");
        return m;
    }
    if (tag == "SyncResponse") {
        JsonObjectReader fields(require_payload(variant, kField),
                                {"scrambled_messages", "more_batches"}, "struct SyncResponse");
        SyncResponse m;
        data::JsonArray array = data::read_array(fields.required("scrambled_messages"), "scrambled_messages");
        m.scrambled_messages.reserve(array.size());
        for (JsonElement element : array) {
            m.scrambled_messages.push_back(data::read_packet(element, "scrambled_messages"));
        }
        m.more_batches = data::read_bool(fields.required("more_batches"), "more_batches");
        return m;
    }
    // Reached only when no tag above matched, as each branch returns or throws. A new message
    // needs its branch before this point.
    unknown_variant(kField, tag);
}

NetworkMessage read_network_message(JsonElement value) {
    constexpr std::string_view kField = "NetworkMessage";
    data::JsonVariant variant = data::read_variant(value, kField);
    if (variant.tag == "Client") return Client{read_client_message(require_payload(variant, kField))};
    if (variant.tag == "Scrambled") {
        return Scrambled{data::read_packet(require_payload(variant, kField), "Scrambled")};
    }
    unknown_variant(kField, variant.tag);
}

}  // namespace

Expected<NetworkMessage> decode_network_message(std::string_view body) {
    // The reader is passed as a callback, so parse errors and errors thrown by the reader both
    // come back through the Expected.
    return data::read_json(body, read_network_message);
}

Expected<ClientMessage> decode_client_message(std::string_view body) {
    return data::read_json(body, read_client_message);
}

DecodedFrame decode_frame(std::string_view body, bool legacy_forms) {
    // One parse serves all three readings.
    std::optional<data::JsonDocument> document;
    // The optional lets the document be built inside this try and still be alive for the readings
    // after it. Text that is not JSON ends here, since no other form could match it.
    try {
        document.emplace(body);
    } catch (const data::JsonError& error) {
        return Undecodable{error.what()};
    }
    std::string envelope_error;
    try {
        return read_network_message(document->root());
    } catch (const data::JsonError& error) {
        // Kept because the later attempts may fail too, and their errors are dropped in favour of
        // this one.
        envelope_error = error.what();
    }
    if (!legacy_forms) return Undecodable{std::move(envelope_error)};
    try {
        // Run only to see whether it throws; the message is discarded. A bare "Ping" fails as an
        // envelope, since its tag is neither Client nor Scrambled, but passes here.
        read_client_message(document->root());
        return LegacyClientMessage{};
    } catch (const data::JsonError&) {
    }
    // Last, because a packet is an untagged object; this reader is tried once both tagged readings
    // have failed.
    try {
        return LegacyPacket{data::read_packet(document->root())};
    } catch (const data::JsonError&) {
    }
    // For {"Foo":1} the sender's mistake is reported as unknown variant `Foo`, not as a malformed
    // packet.
    return Undecodable{std::move(envelope_error)};
}

}  // namespace quorl::network::wire

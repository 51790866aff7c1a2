/*
 * Turns the request and response bodies of the API into JSON text and back. Each writer opens a
 * JsonObjectWriter on one output string, writes the fields in a fixed order and closes the object
 * before the string is returned; lists and nested objects are appended in place. Each reader
 * passes data::read_json a lambda that takes the parsed root, pulls its fields through a
 * JsonObjectReader and builds the body, and the caller gets either that body or an error in an
 * Expected. Packets and peers inside a body go through the shared helpers at the top.
 */
#include "api/bodies.h"

#include "data/json_reader.h"
#include "data/json_writer.h"

namespace quorl::api {

namespace {

using data::JsonElement;
using data::JsonObjectReader;

// A nested packet is handed to the packet reader as its own compact document.
data::ScrambledMessage read_packet(JsonElement value, std::string_view field) {
    // The packet is parsed a second time from this text, so a packet inside a body obeys the same
    // rules as one read alone.
    auto packet = data::packet_from_json(simdjson::minify(value));
    // The error carries the field name of the enclosing body, so a bad packet in a list is
    // reported under "packets", without its index.
    if (!packet) data::throw_json_error(field, packet.error());
    return std::move(packet).value();
}

// An absent key and an explicit null both give nullopt; an empty string is a value and stays one.
std::optional<std::string> read_optional_string(const JsonObjectReader& object, std::string_view field) {
    auto value = object.optional_non_null(field);
    if (!value) return std::nullopt;
    return std::string(data::read_string(*value, field));
}

// The key is written in both cases, with null for an unset value, unlike the optional fields of
// the sync bodies that are left out.
void write_optional_string(data::JsonObjectWriter& object, std::string_view name,
                           const std::optional<std::string>& value) {
    if (value) {
        object.string(name, *value);
    } else {
        object.null(name);
    }
}

TorPeerInfo read_peer(JsonElement value) {
    JsonObjectReader object(value, {"addr", "listening_addr", "onion_address"}, "TorPeerInfo");
    TorPeerInfo peer;
    peer.addr = std::string(data::read_string(object.required("addr"), "addr"));
    peer.listening_addr = read_optional_string(object, "listening_addr");
    peer.onion_address = read_optional_string(object, "onion_address");
    return peer;
}

}  // namespace

std::string to_json(const SubmitRequest& body) {
    std::string out;
    data::JsonObjectWriter object(out);
    // key() returns the string to append to, so the value must follow at once, before any other
    // call on the writer.
    data::append_json(object.key("packet"), body.packet);
    object.close();
    return out;
}

std::string to_json(const SubmitResponse& body) {
    std::string out;
    data::JsonObjectWriter object(out);
    object.boolean("success", body.success);
    object.string("message", body.message);
    object.close();
    return out;
}

std::string to_json(const SyncRequest& body) {
    std::string out;
    data::JsonObjectWriter object(out);
    object.integer("since_timestamp", body.since_timestamp);
    if (body.limit) {
        object.uint("limit", *body.limit);
    } else {
        // An unset limit is still written, as null; the optional fields after it are omitted
        // instead.
        object.null("limit");
    }
    // Written only when set, so a request without it has the bytes it always had.
    if (body.after_seed) object.bytes("after_seed", *body.after_seed);
    if (body.after_row) object.uint("after_row", *body.after_row);
    if (body.window_seconds) object.uint("window_seconds", *body.window_seconds);
    object.close();
    return out;
}

std::string to_json(const SyncResponse& body) {
    std::string out;
    // Only a size estimate to spare reallocations: 1000 packets reserve 64 + 1000 * 2200 =
    // 2,200,064 bytes, and a longer text still grows as needed.
    out.reserve(64 + body.packets.size() * 2200);
    data::JsonObjectWriter object(out);
    std::string& packets = object.key("packets");
    packets.push_back('[');
    for (std::size_t i = 0; i < body.packets.size(); ++i) {
        // The comma goes before every element but the first, so no packets give [] and two give
        // [a,b].
        if (i != 0) packets.push_back(',');
        data::append_json(packets, body.packets[i]);
    }
    packets.push_back(']');
    // Taken from the field, not from packets.size(), so whoever fills the body must set it.
    object.uint("total_count", body.total_count);
    if (body.last_row) object.uint("last_row", *body.last_row);
    object.close();
    return out;
}

std::string to_json(const PeerListResponse& body) {
    std::string out;
    data::JsonObjectWriter object(out);
    std::string& peers = object.key("peers");
    peers.push_back('[');
    for (std::size_t i = 0; i < body.peers.size(); ++i) {
        if (i != 0) peers.push_back(',');
        // This inner writer appends to the same string as the outer one, so it must be closed
        // before the next comma or bracket is added.
        data::JsonObjectWriter peer(peers);
        peer.string("addr", body.peers[i].addr);
        write_optional_string(peer, "listening_addr", body.peers[i].listening_addr);
        write_optional_string(peer, "onion_address", body.peers[i].onion_address);
        peer.close();
    }
    peers.push_back(']');
    object.close();
    return out;
}

Expected<SubmitRequest> submit_request_from_json(std::string_view json) {
    return data::read_json(json, [](JsonElement root) {
        JsonObjectReader object(root, {"packet"}, "SubmitRequest");
        return SubmitRequest{read_packet(object.required("packet"), "packet")};
    });
}

Expected<SubmitResponse> submit_response_from_json(std::string_view json) {
    return data::read_json(json, [](JsonElement root) {
        JsonObjectReader object(root, {"success", "message"}, "SubmitResponse");
        SubmitResponse body;
        body.success = data::read_bool(object.required("success"), "success");
        body.message = std::string(data::read_string(object.required("message"), "message"));
        return body;
    });
}

Expected<SyncRequest> sync_request_from_json(std::string_view json) {
    return data::read_json(json, [](JsonElement root) {
        JsonObjectReader object(root, {"since_timestamp", "limit", "after_seed", "after_row", "window_seconds"},
                                "SyncRequest");
        SyncRequest body;
        body.since_timestamp = data::read_i32(object.required("since_timestamp"), "since_timestamp");
        // Absent or null leaves the limit unset; no default is filled in here, so the code
        // answering the request has to choose one.
        if (auto limit = object.optional_non_null("limit")) body.limit = data::read_u32(*limit, "limit");
        if (auto seed = object.optional_non_null("after_seed")) {
            body.after_seed = data::read_byte_array<32>(*seed, "after_seed");
        }
        if (auto row = object.optional_non_null("after_row")) body.after_row = data::read_u64(*row, "after_row");
        // The fields are read independently and no combination is refused: window_seconds without
        // after_row is accepted here and left to the code that uses the body.
        if (auto window = object.optional_non_null("window_seconds")) {
            body.window_seconds = data::read_u32(*window, "window_seconds");
        }
        return body;
    });
}

Expected<SyncResponse> sync_response_from_json(std::string_view json) {
    return data::read_json(json, [](JsonElement root) {
        JsonObjectReader object(root, {"packets", "total_count", "last_row"}, "SyncResponse");
        SyncResponse body;
        for (JsonElement packet : data::read_array(object.required("packets"), "packets")) {
            // One packet that fails to read throws out of the loop, so the whole response fails
            // and no partial page is returned.
            body.packets.push_back(read_packet(packet, "packets"));
        }
        // Not compared with the packets read: two packets with a total_count of 5 still give a
        // body.
        body.total_count = data::read_u32(object.required("total_count"), "total_count");
        if (auto row = object.optional_non_null("last_row")) body.last_row = data::read_u64(*row, "last_row");
        return body;
    });
}

Expected<PeerListResponse> peer_list_response_from_json(std::string_view json) {
    return data::read_json(json, [](JsonElement root) {
        JsonObjectReader object(root, {"peers"}, "PeerListResponse");
        PeerListResponse body;
        for (JsonElement peer : data::read_array(object.required("peers"), "peers")) {
            // As with packets, one bad entry fails the whole list; an empty array gives an empty
            // list.
            body.peers.push_back(read_peer(peer));
        }
        return body;
    });
}

}  // namespace quorl::api

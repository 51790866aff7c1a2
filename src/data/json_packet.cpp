/*
 * Converts a ScrambledMessage to JSON and back. Output is always the object form, while input may
 * be an object or a five-element array. read_packet picks the form by trying the array first, and
 * both paths apply the same field readers, so ranges and lengths are checked alike.
 */
#include "data/json_packet.h"

#include <fmt/format.h>

#include "data/json_writer.h"

namespace quorl::data {

namespace {

// Upper bound of one packet's JSON text: five names, 576 numbers of at most 4 characters.
constexpr std::size_t kPacketJsonReserve = 2400;

// Absent and null both mean no time. The array form has no absent case, since its fifth element
// must exist, though it may be null.
std::optional<std::int32_t> read_received_at(std::optional<JsonElement> value) {
    if (!value || is_null(*value)) return std::nullopt;
    return read_i32(*value, "received_at");
}

ScrambledMessage read_packet_object(JsonElement value) {
    JsonObjectReader object(value, {"sequence", "packet_seed", "chain_link", "data", "received_at"},
                            "a packet object or array");
    ScrambledMessage packet;
    packet.sequence = read_u8(object.required("sequence"), "sequence");
    read_bytes_into(object.required("packet_seed"), packet.packet_seed, "packet_seed");
    read_bytes_into(object.required("chain_link"), packet.chain_link, "chain_link");
    read_bytes_into(object.required("data"), packet.data, "data");
    packet.received_at = read_received_at(object.optional("received_at"));
    return packet;
}

// Position decides the meaning here: sequence, packet_seed, chain_link, data, received_at.
ScrambledMessage read_packet_array(JsonArray array, std::string_view field) {
    std::array<JsonElement, 5> values;
    std::size_t count = 0;
    for (JsonElement element : array) {
        // Stops before a sixth element would be written past the fixed array; the size test below
        // then rejects the input.
        if (count == values.size()) break;
        values[count++] = element;
    }
    // The count catches arrays that are too short and the size those that are too long: four
    // elements give "invalid length 4, expected 5".
    if (count != values.size() || array.size() != values.size()) {
        throw_json_error(field, fmt::format("invalid length {}, expected 5", array.size()));
    }
    ScrambledMessage packet;
    packet.sequence = read_u8(values[0], "sequence");
    read_bytes_into(values[1], packet.packet_seed, "packet_seed");
    read_bytes_into(values[2], packet.chain_link, "chain_link");
    read_bytes_into(values[3], packet.data, "data");
    packet.received_at = read_received_at(values[4]);
    return packet;
}

}  // namespace

void append_json(std::string& out, const ScrambledMessage& packet) {
    JsonObjectWriter object(out);
    object.uint("sequence", packet.sequence);
    object.bytes("packet_seed", packet.packet_seed);
    object.bytes("chain_link", packet.chain_link);
    object.bytes("data", packet.data);
    if (packet.received_at) {
        object.integer("received_at", *packet.received_at);
    } else {
        object.null("received_at");
    }
    object.close();
}

std::string to_json(const ScrambledMessage& packet) {
    std::string out;
    out.reserve(kPacketJsonReserve);
    append_json(out, packet);
    return out;
}

ScrambledMessage read_packet(JsonElement value, std::string_view field) {
    JsonArray array;
    if (value.get_array().get(array) == simdjson::SUCCESS) return read_packet_array(array, field);
    // Whatever is not an array lands here, so a number or string gets the object reader's type
    // error, which mentions both forms.
    return read_packet_object(value);
}

Expected<ScrambledMessage> packet_from_json(std::string_view json) {
    return read_json(json, [](JsonElement root) { return read_packet(root); });
}

}  // namespace quorl::data

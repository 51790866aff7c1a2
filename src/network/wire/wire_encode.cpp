/*
 * Writes messages as the JSON text that the decoder reads back, appending to one caller-owned
 * string throughout. The network overload of append_json adds the envelope and calls the client
 * overload for what is inside. encode returns the bare text, while encode_frame puts the length
 * header in front of it. Nested objects share the same buffer, so each must be closed before its
 * parent goes on.
 */
#include "network/wire/wire_encode.h"

#include "data/json_writer.h"
#include "network/wire/frame.h"
#include "util/overloaded.h"
#include "util/socket_address.h"

namespace quorl::network::wire {

namespace {

// Commas go before every element but the first, so an empty vector gives [] and no trailing comma
// can appear.
void append_seeds(std::string& out, const std::vector<data::Bytes32>& seeds) {
    out.push_back('[');
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        if (i > 0) out.push_back(',');
        data::append_json_bytes(out, seeds[i]);
    }
    out.push_back(']');
}

// {"Name":<payload written by fill>}
template <class Fill>
void tagged(std::string& out, std::string_view name, Fill fill) {
    // The object is opened before fill runs and closed after it, so fill must write exactly one
    // complete JSON value to the string it is given.
    data::JsonObjectWriter object(out);
    fill(object.key(name));
    object.close();
}

}  // namespace

void append_json(std::string& out, const ClientMessage& message) {
    // std::visit needs a handler for each alternative, so a new message type without a lambda here
    // fails to compile.
    std::visit(
        Overloaded{
            [&](const Ping&) { data::append_json_string(out, "Ping"); },
            [&](const Pong&) { data::append_json_string(out, "Pong"); },
            [&](const RequestPeers&) { data::append_json_string(out, "RequestPeers"); },
            [&](const PeerList& m) {
                tagged(out, "PeerList", [&](std::string& o) {
                    o.push_back('[');
                    for (std::size_t i = 0; i < m.peers.size(); ++i) {
                        if (i > 0) o.push_back(',');
                        data::append_json_string(o, format_socket_address(m.peers[i]));
                    }
                    o.push_back(']');
                });
            },
            [&](const ScrambledMessage& m) {
                tagged(out, "ScrambledMessage", [&](std::string& o) { data::append_json(o, m.packet); });
            },
            [&](const AnnounceListeningPort& m) {
                tagged(out, "AnnounceListeningPort", [&](std::string& o) { data::append_json_uint(o, m.port); });
            },
            [&](const AnnounceOnionAddress& m) {
                tagged(out, "AnnounceOnionAddress",
                       [&](std::string& o) { data::append_json_string(o, m.address); });
            },
            [&](const SyncInventory& m) {
                tagged(out, "SyncInventory", [&](std::string& o) {
                    // A second writer for the payload's own object, inside the one tagged opened.
                    // Its close must come before the lambda returns, or the outer brace would be
                    // written first.
                    data::JsonObjectWriter fields(o);
                    append_seeds(fields.key("packet_seeds"), m.packet_seeds);
                    fields.uint("batch_size", m.batch_size);
                    fields.close();
                });
            },
            [&](const SyncRequest& m) {
                tagged(out, "SyncRequest", [&](std::string& o) {
                    data::JsonObjectWriter fields(o);
                    append_seeds(fields.key("missing_seeds"), m.missing_seeds);
                    fields.uint("batch_size", m.batch_size);
                    fields.close();
                });
            },
            [&](const SyncResponse& m) {
                tagged(out, "SyncResponse", [&](std::string& o) {
                    data::JsonObjectWriter fields(o);
                    // The array is written by hand through this reference and must be finished
                    // before more_batches is added to the same object.
                    std::string& list = fields.key("scrambled_messages");
                    list.push_back('[');
                    for (std::size_t i = 0; i < m.scrambled_messages.size(); ++i) {
                        if (i > 0) list.push_back(',');
                        data::append_json(list, m.scrambled_messages[i]);
                    }
                    list.push_back(']');
                    fields.boolean("more_batches", m.more_batches);
                    fields.close();
                });
            },
        },
        message);
}

void append_json(std::string& out, const NetworkMessage& message) {
    std::visit(Overloaded{
                   [&](const Client& m) {
                       // The payload is a ClientMessage, so this picks the other overload and does
                       // not recurse; a Ping becomes {"Client":"Ping"}.
                       tagged(out, "Client", [&](std::string& o) { append_json(o, m.message); });
                   },
                   [&](const Scrambled& m) {
                       tagged(out, "Scrambled", [&](std::string& o) { data::append_json(o, m.packet); });
                   },
               },
               message);
}

std::string encode(const NetworkMessage& message) {
    std::string out;
    // Only a starting capacity; longer messages grow the string.
    out.reserve(256);
    append_json(out, message);
    return out;
}

std::string encode_frame(const NetworkMessage& message) {
    // Reserve the header in place so the body is written once, straight into the frame.
    std::string frame(kFrameHeaderBytes, '\0');
    // Relies on append_json adding to the end and leaving the four placeholder bytes alone.
    append_json(frame, message);
    // The body length is known only now, so the header is filled in last. For {"Client":"Ping"}
    // the frame holds 21 bytes, the body 17, and the header becomes 00 00 00 11.
    auto header = frame_header(frame.size() - kFrameHeaderBytes);
    for (std::size_t i = 0; i < kFrameHeaderBytes; ++i) frame[i] = static_cast<char>(header[i]);
    return frame;
}

}  // namespace quorl::network::wire

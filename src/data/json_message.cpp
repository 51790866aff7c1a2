/*
 * Converts a Message to its JSON object and back. Writing streams the members into a caller's
 * string, and to_json wraps that for a string of its own. Reading goes through JsonObjectReader,
 * which collects the members first, so their order in the text does not matter. Failures travel as
 * JsonError until message_from_json turns them into a failed Expected.
 */
#include "data/json_message.h"

#include <fmt/format.h>

#include "data/json_writer.h"

namespace quorl::data {

namespace {

// Both directions share these names, so the writer and the reader cannot drift apart. Changing one
// makes JSON written earlier unreadable.
constexpr std::string_view kPublicName = "Public";
constexpr std::string_view kDirectMessageName = "DirectMessage";

}  // namespace

void append_json(std::string& out, const Message& message) {
    JsonObjectWriter object(out);
    object.uint("timestamp", message.timestamp);
    object.bytes("content", message.content);
    object.bytes("signature", message.signature);
    object.bytes("proof_of_work", message.proof_of_work);
    object.string("message_type",
                  message.message_type == MessageType::Public ? kPublicName : kDirectMessageName);
    // An absent recipient is written as an explicit null, so the key is present in the output
    // either way.
    if (message.recipient_hash) {
        object.bytes("recipient_hash", *message.recipient_hash);
    } else {
        object.null("recipient_hash");
    }
    object.bytes("message_id", message.message_id);
    object.bytes("padding", message.padding);
    object.close();
}

std::string to_json(const Message& message) {
    std::string out;
    out.reserve(2048);
    append_json(out, message);
    return out;
}

Message read_message(JsonElement value) {
    // A member must be listed here before it can be asked for below; asking for an unlisted one is
    // a logic_error, not a JsonError.
    JsonObjectReader object(value,
                            {"timestamp", "content", "signature", "proof_of_work", "message_type",
                             "recipient_hash", "message_id", "padding"},
                            "a message object");
    Message message;
    message.timestamp = read_u64(object.required("timestamp"), "timestamp");
    read_bytes_into(object.required("content"), message.content, "content");
    read_bytes_into(object.required("signature"), message.signature, "signature");
    read_bytes_into(object.required("proof_of_work"), message.proof_of_work, "proof_of_work");
    const std::string_view type = read_string(object.required("message_type"), "message_type");
    if (type == kPublicName) {
        message.message_type = MessageType::Public;
    } else if (type == kDirectMessageName) {
        message.message_type = MessageType::DirectMessage;
    } else {
        throw_json_error("message_type", "unknown variant, expected `Public` or `DirectMessage`");
    }
    // Absent and null are treated alike and leave the recipient unset; another value must be an
    // array of 32 byte numbers.
    if (auto recipient = object.optional_non_null("recipient_hash")) {
        message.recipient_hash = read_byte_array<32>(*recipient, "recipient_hash");
    }
    read_bytes_into(object.required("message_id"), message.message_id, "message_id");
    read_bytes_into(object.required("padding"), message.padding, "padding");
    return message;
}

Expected<Message> message_from_json(std::string_view json) {
    return read_json(json, [](JsonElement root) { return read_message(root); });
}

}  // namespace quorl::data

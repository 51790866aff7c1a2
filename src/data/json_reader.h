#pragma once

#include <simdjson.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "util/expected.h"

// Strict JSON reading on top of simdjson's validating DOM parser. The rules of every reader in
// the system: members in any order, unknown members ignored, a repeated known member or a
// missing required one is an error naming it, arrays have exactly their length, numbers are
// checked against the range of their field, and nothing but whitespace may follow the document.
//
// Readers of nested values throw JsonError; read_json() turns it into an Expected failure, so a
// complete parser of outside input never throws past its API:
//
//   Expected<Port> parse_port(std::string_view text) {
//       return read_json(text, [](JsonElement root) {
//           JsonObjectReader object(root, {"port"});
//           return Port{read_u16(object.required("port"), "port")};
//       });
//   }
namespace quorl::data {

using JsonElement = simdjson::dom::element;
using JsonArray = simdjson::dom::array;

// A reading failure with a readable text naming the member concerned.
class JsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One parsed document. Elements taken from it are valid while it lives. Parsing reuses a
// per-thread parser (a fresh one when that is already in use).
class JsonDocument {
public:
    // Throws JsonError when `text` is not exactly one valid JSON document (UTF-8 checked).
    explicit JsonDocument(std::string_view text);
    ~JsonDocument();
    JsonDocument(const JsonDocument&) = delete;
    JsonDocument& operator=(const JsonDocument&) = delete;

    JsonElement root() const { return root_; }

private:
    simdjson::dom::parser* parser_ = nullptr;
    std::unique_ptr<simdjson::dom::parser> owned_;
    JsonElement root_;
};

// Parses `text` and returns read(root); a JsonError becomes the failure text.
template <class Read>
auto read_json(std::string_view text, Read&& read) -> Expected<decltype(read(std::declval<JsonElement>()))> {
    using Result = Expected<decltype(read(std::declval<JsonElement>()))>;
    try {
        JsonDocument document(text);
        return Result(std::forward<Read>(read)(document.root()));
    } catch (const JsonError& error) {
        return Result::failure(error.what());
    }
}

// Collects the members of an object by name in one pass. Known names seen twice are an error
// ("duplicate field `x`"); unknown names are ignored. Names must outlive the reader (literals).
class JsonObjectReader {
public:
    static constexpr std::size_t kMaxFields = 16;

    // Throws JsonError when `value` is not an object or a known member repeats. `what` names
    // the object in the type error.
    JsonObjectReader(JsonElement value, std::initializer_list<std::string_view> fields,
                     std::string_view what = "object");

    // The member's value; throws "missing field `name`" when absent.
    JsonElement required(std::string_view name) const;

    // The member's value, or nothing when it is absent.
    std::optional<JsonElement> optional(std::string_view name) const;

    // The member's value, or nothing when it is absent or null.
    std::optional<JsonElement> optional_non_null(std::string_view name) const;

private:
    std::size_t index_of(std::string_view name) const;

    std::array<std::string_view, kMaxFields> names_{};
    std::array<std::optional<JsonElement>, kMaxFields> values_{};
    std::size_t count_ = 0;
};

// Value readers. `field` names the member in error texts ("field `sequence`: ...").
std::uint64_t read_u64(JsonElement value, std::string_view field);
std::uint32_t read_u32(JsonElement value, std::string_view field);
std::uint16_t read_u16(JsonElement value, std::string_view field);
std::uint8_t read_u8(JsonElement value, std::string_view field);
std::int64_t read_i64(JsonElement value, std::string_view field);
std::int32_t read_i32(JsonElement value, std::string_view field);
bool read_bool(JsonElement value, std::string_view field);
bool is_null(JsonElement value);
// The string's unescaped UTF-8 bytes; valid while the document lives.
std::string_view read_string(JsonElement value, std::string_view field);
// An array whose element count is checked by the caller (see expect_length).
JsonArray read_array(JsonElement value, std::string_view field);
// An array of exactly `length` elements ("invalid length 511, expected 512").
JsonArray read_array(JsonElement value, std::size_t length, std::string_view field);

// A byte string written as an array of exactly out.size() numbers 0..255.
void read_bytes_into(JsonElement value, std::span<std::uint8_t> out, std::string_view field);

template <std::size_t N>
std::array<std::uint8_t, N> read_byte_array(JsonElement value, std::string_view field) {
    std::array<std::uint8_t, N> out{};
    read_bytes_into(value, out, field);
    return out;
}

// An enum value in the external-tag form: "Ping" (no payload) or {"AnnounceListeningPort":7337}
// (exactly one member, whose value is the payload).
struct JsonVariant {
    std::string_view tag;
    std::optional<JsonElement> payload;
};
JsonVariant read_variant(JsonElement value, std::string_view field);

// Throws JsonError("field `<field>`: <problem>").
[[noreturn]] void throw_json_error(std::string_view field, std::string_view problem);

}  // namespace quorl::data

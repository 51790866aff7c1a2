/*
 * Turns JSON text into checked C++ values. JsonDocument parses the text and owns or borrows the
 * parser that holds the result, JsonObjectReader sorts an object's members into declared slots,
 * and the value readers test type and range before converting. Problems in the input are thrown as
 * JsonError, while misuse by the calling code is a logic_error, which read_json does not catch.
 * The one piece of shared state is the parser kept per thread, guarded by its in_use flag.
 */
#include "data/json_reader.h"

#include <fmt/format.h>

#include <limits>

namespace quorl::data {

namespace {

// The per-thread parser keeps the buffers of the largest document it has seen; larger documents
// get a parser of their own so that one big input does not pin memory in every thread.
constexpr std::size_t kSharedParserMaxBytes = 1 << 20;

// A simdjson DOM parser holds one document at a time, and parsing again invalidates elements of
// the previous one. The flag keeps a nested parse from doing that to an open document.
struct ThreadParser {
    simdjson::dom::parser parser;
    bool in_use = false;
};

ThreadParser& thread_parser() {
    thread_local ThreadParser slot;
    return slot;
}

// simdjson saturates its element count at 0xFFFFFF; count the long ones by walking them.
std::size_t array_length(JsonArray array) {
    std::size_t size = array.size();
    // Below the saturation point the stored count is exact, so the walk is needed just for huge
    // arrays.
    if (size < 0xFFFFFF) return size;
    size = 0;
    for ([[maybe_unused]] auto element : array) ++size;
    return size;
}

// A short description of a value for error texts.
std::string describe(JsonElement value) {
    using simdjson::dom::element_type;
    switch (value.type()) {
        case element_type::ARRAY: return "an array";
        case element_type::OBJECT: return "an object";
        case element_type::INT64: return fmt::format("{}", int64_t(value.get_int64().value_unsafe()));
        case element_type::UINT64: return fmt::format("{}", uint64_t(value.get_uint64().value_unsafe()));
        case element_type::DOUBLE: return fmt::format("the floating-point number {}", double(value.get_double().value_unsafe()));
        case element_type::STRING: return "a string";
        case element_type::BOOL: return "a boolean";
        case element_type::NULL_VALUE: return "null";
    }
    return "an unknown value";
}

// simdjson tags a number by how it is written and how large it is: values above the int64 maximum
// become UINT64, and 1.0 is a DOUBLE and so no integer here.
bool is_integer(JsonElement value) {
    using simdjson::dom::element_type;
    return value.type() == element_type::INT64 || value.type() == element_type::UINT64;
}

// get_uint64 accepts an INT64 element that is not negative, so it does the sign check, and max
// then narrows the range. With max 255, both -1 and 256 end as "invalid value", while a string or
// a fraction ends as "invalid type".
std::uint64_t read_bounded_unsigned(JsonElement value, std::uint64_t max, std::string_view field) {
    std::uint64_t number = 0;
    if (!is_integer(value) || value.get_uint64().get(number) != simdjson::SUCCESS || number > max) {
        if (!is_integer(value)) {
            throw_json_error(field, fmt::format("invalid type: {}, expected an unsigned integer", describe(value)));
        }
        throw_json_error(field, fmt::format("invalid value {}, expected an integer 0..{}", describe(value), max));
    }
    return number;
}

std::int64_t read_bounded_signed(JsonElement value, std::int64_t min, std::int64_t max, std::string_view field) {
    std::int64_t number = 0;
    // get_int64 fails for a UINT64 element above the int64 maximum, so such a number is reported
    // as out of range, not wrapped to a negative one.
    if (!is_integer(value) || value.get_int64().get(number) != simdjson::SUCCESS || number < min || number > max) {
        if (!is_integer(value)) {
            throw_json_error(field, fmt::format("invalid type: {}, expected an integer", describe(value)));
        }
        throw_json_error(field, fmt::format("invalid value {}, expected an integer {}..{}", describe(value), min, max));
    }
    return number;
}

}  // namespace

void throw_json_error(std::string_view field, std::string_view problem) {
    throw JsonError(fmt::format("field `{}`: {}", field, problem));
}

JsonDocument::JsonDocument(std::string_view text) {
    ThreadParser& slot = thread_parser();
    // The size limit applies to the text, and exactly 1 MiB still uses the shared parser. Whether
    // owned_ is empty later tells if this document holds the shared slot.
    if (!slot.in_use && text.size() <= kSharedParserMaxBytes) {
        slot.in_use = true;
        parser_ = &slot.parser;
    } else {
        // A reader that parses again while its own document is open gets a parser of its own,
        // and so does a large document.
        owned_ = std::make_unique<simdjson::dom::parser>();
        parser_ = owned_.get();
    }
    // The last argument lets simdjson copy the text into a padded buffer when needed, so callers
    // need not supply the padding it reads beyond the end.
    auto result = parser_->parse(text.data(), text.size(), true);
    if (result.error() != simdjson::SUCCESS) {
        const auto error = result.error();
        // A constructor that throws never gets its destructor run, so the slot must be released
        // here. Otherwise this thread would build a fresh parser for each later document.
        if (!owned_) slot.in_use = false;
        throw JsonError(fmt::format("invalid JSON: {}", simdjson::error_message(error)));
    }
    root_ = result.value_unsafe();
}

JsonDocument::~JsonDocument() {
    // The slot is looked up through the current thread, so a document must be destroyed on the
    // thread that created it.
    if (!owned_) thread_parser().in_use = false;
}

JsonObjectReader::JsonObjectReader(JsonElement value, std::initializer_list<std::string_view> fields,
                                   std::string_view what) {
    if (fields.size() > kMaxFields) throw std::logic_error("JsonObjectReader: too many fields");
    // count_ grows along with the names and afterwards doubles as the "not found" index.
    for (auto name : fields) names_[count_++] = name;
    simdjson::dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) {
        throw JsonError(fmt::format("invalid type: {}, expected {}", describe(value), what));
    }
    for (auto member : object) {
        const std::size_t index = index_of(member.key);
        if (index == count_) continue;
        // A member whose value is null still fills its slot, so a null followed by a number under
        // the same known name counts as a duplicate.
        if (values_[index]) throw JsonError(fmt::format("duplicate field `{}`", names_[index]));
        values_[index] = member.value;
    }
}

// Linear search over at most 16 names. With three declared names the valid results are 0 to 2, and
// 3 means unknown.
std::size_t JsonObjectReader::index_of(std::string_view name) const {
    for (std::size_t i = 0; i < count_; ++i) {
        if (names_[i] == name) return i;
    }
    return count_;
}

JsonElement JsonObjectReader::required(std::string_view name) const {
    const std::size_t index = index_of(name);
    // An undeclared name is a mistake in the calling code, since the constructor would have
    // ignored that member even if it was present.
    if (index == count_) throw std::logic_error("JsonObjectReader: field not declared");
    if (!values_[index]) throw JsonError(fmt::format("missing field `{}`", name));
    return *values_[index];
}

std::optional<JsonElement> JsonObjectReader::optional(std::string_view name) const {
    const std::size_t index = index_of(name);
    if (index == count_) throw std::logic_error("JsonObjectReader: field not declared");
    return values_[index];
}

// Builds on optional(), so an undeclared name still throws here.
std::optional<JsonElement> JsonObjectReader::optional_non_null(std::string_view name) const {
    auto value = optional(name);
    if (value && value->is_null()) return std::nullopt;
    return value;
}

// The limit equals the type's own maximum, so get_uint64 alone decides the range.
std::uint64_t read_u64(JsonElement value, std::string_view field) {
    return read_bounded_unsigned(value, std::numeric_limits<std::uint64_t>::max(), field);
}

std::uint32_t read_u32(JsonElement value, std::string_view field) {
    return static_cast<std::uint32_t>(read_bounded_unsigned(value, std::numeric_limits<std::uint32_t>::max(), field));
}

std::uint16_t read_u16(JsonElement value, std::string_view field) {
    return static_cast<std::uint16_t>(read_bounded_unsigned(value, std::numeric_limits<std::uint16_t>::max(), field));
}

// The cast cannot lose bits, because the bound was checked first; the other narrow readers rely on
// the same order.
std::uint8_t read_u8(JsonElement value, std::string_view field) {
    return static_cast<std::uint8_t>(read_bounded_unsigned(value, std::numeric_limits<std::uint8_t>::max(), field));
}

std::int64_t read_i64(JsonElement value, std::string_view field) {
    return read_bounded_signed(value, std::numeric_limits<std::int64_t>::min(),
                               std::numeric_limits<std::int64_t>::max(), field);
}

std::int32_t read_i32(JsonElement value, std::string_view field) {
    return static_cast<std::int32_t>(read_bounded_signed(value, std::numeric_limits<std::int32_t>::min(),
                                                         std::numeric_limits<std::int32_t>::max(), field));
}

// Accepts just true and false; the numbers 0 and 1 are type errors.
bool read_bool(JsonElement value, std::string_view field) {
    bool result = false;
    if (value.get_bool().get(result) != simdjson::SUCCESS) {
        throw_json_error(field, fmt::format("invalid type: {}, expected a boolean", describe(value)));
    }
    return result;
}

bool is_null(JsonElement value) { return value.is_null(); }

std::string_view read_string(JsonElement value, std::string_view field) {
    std::string_view text;
    if (value.get_string().get(text) != simdjson::SUCCESS) {
        throw_json_error(field, fmt::format("invalid type: {}, expected a string", describe(value)));
    }
    return text;
}

JsonArray read_array(JsonElement value, std::string_view field) {
    JsonArray array;
    if (value.get_array().get(array) != simdjson::SUCCESS) {
        throw_json_error(field, fmt::format("invalid type: {}, expected an array", describe(value)));
    }
    return array;
}

JsonArray read_array(JsonElement value, std::size_t length, std::string_view field) {
    JsonArray array = read_array(value, field);
    // Uses the exact count, not the saturating size(), so the error text shows the real length.
    const std::size_t actual = array_length(array);
    if (actual != length) throw_json_error(field, fmt::format("invalid length {}, expected {}", actual, length));
    return array;
}

void read_bytes_into(JsonElement value, std::span<std::uint8_t> out, std::string_view field) {
    // The length is settled before the first write, so the loop below cannot run past out.
    JsonArray array = read_array(value, out.size(), field);
    std::size_t i = 0;
    for (JsonElement element : array) {
        std::uint64_t number = 0;
        // Elements before a bad one are already stored when this throws. For [1,256] into two
        // bytes, out[0] is 1 and the error names index 1, so out must not be used after a failure.
        if (!is_integer(element) || element.get_uint64().get(number) != simdjson::SUCCESS || number > 255) {
            throw_json_error(field, fmt::format("invalid value {} at index {}, expected an integer 0..255",
                                                describe(element), i));
        }
        out[i++] = static_cast<std::uint8_t>(number);
    }
}

JsonVariant read_variant(JsonElement value, std::string_view field) {
    std::string_view tag;
    // A plain string has no payload at all, which differs from {"Ping":null}, where the payload is
    // present and null.
    if (value.get_string().get(tag) == simdjson::SUCCESS) return JsonVariant{tag, std::nullopt};
    simdjson::dom::object object;
    // An empty object or one with several members names no single variant and falls through to the
    // error.
    if (value.get_object().get(object) == simdjson::SUCCESS && object.size() == 1) {
        auto member = *object.begin();
        return JsonVariant{member.key, member.value};
    }
    throw_json_error(field, fmt::format("invalid type: {}, expected a variant name or an object with one member",
                                        describe(value)));
}

}  // namespace quorl::data

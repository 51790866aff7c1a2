// Fuzzes the request parsing of the onion-service HTTP API and the readers of its bodies.
// Dictionary: fuzz/dict/http.dict
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "api/bodies.h"
#include "api/http_server_parse.h"
#include "api/http_server_text.h"
#include "util/utf8.h"

using namespace quorl::api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const std::string_view raw(reinterpret_cast<const char*>(data), size);

    // Lossy decoding always yields valid UTF-8, and leaves valid input unchanged.
    const std::string text = quorl::to_valid_utf8(raw);
    if (quorl::utf8_error(text)) std::abort();
    if (!quorl::utf8_error(raw) && text != raw) std::abort();

    if (auto end = find_header_end(bytes)) {
        if (*end < 4 || *end > size || raw.substr(*end - 4, 4) != "\r\n\r\n") std::abort();
    }
    (void)content_length_values(text);
    if (auto line = parse_request_line(text)) {
        if (line->method.empty() || line->path.empty()) std::abort();
    }
    if (first_chars(text, 200).size() > text.size()) std::abort();

    // What the readers accept, the writers write back and the readers read again alike.
    if (auto sync = sync_request_from_json(raw)) {
        auto again = sync_request_from_json(to_json(sync.value()));
        if (!again || !(again.value() == sync.value())) std::abort();
    }
    if (auto submit = submit_request_from_json(raw)) {
        auto again = submit_request_from_json(to_json(submit.value()));
        if (!again || !(again->packet == submit->packet)) std::abort();
    }
    if (auto peers = peer_list_response_from_json(raw)) {
        auto again = peer_list_response_from_json(to_json(peers.value()));
        if (!again || again->peers != peers->peers) std::abort();
    }
    return 0;
}

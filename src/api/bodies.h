#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/scrambled_message.h"
#include "util/expected.h"

namespace quorl::api {

// The JSON bodies of the onion-service API. Writers are compact with keys in declaration
// order; readers accept any key order, ignore unknown keys and reject duplicated or missing
// required keys and trailing bytes.

// Request body of POST /submit.
struct SubmitRequest {
    data::ScrambledMessage packet;
};

// Response body of POST /submit, at every status.
struct SubmitResponse {
    bool success = false;
    std::string message;

    bool operator==(const SubmitResponse&) const = default;
};

// Request body of POST /sync. An absent limit means 1000. With after_seed (the seed of the
// last packet the client has, received at since_timestamp) the answer continues after the
// position (since_timestamp, after_seed); without it, after since_timestamp as before.
// With after_row the answer goes by the node's storage order instead, which no clock step can
// reorder: the packets stored after that row with a received_at after since_timestamp, in the
// order they were stored (after_seed is then not used). A node that does not know after_row
// answers by time, without last_row, and the client then pages by time.
// With after_row, window_seconds replaces since_timestamp by the node's own clock less that many
// seconds: a reader new to the node asks for its recent packets by the clock that stamped them,
// so a node whose clock is behind ours still shows them. A node that does not know it goes by
// since_timestamp.
struct SyncRequest {
    std::int32_t since_timestamp = 0;
    std::optional<std::uint32_t> limit;
    std::optional<data::Bytes32> after_seed = std::nullopt;
    std::optional<std::uint64_t> after_row = std::nullopt;
    std::optional<std::uint32_t> window_seconds = std::nullopt;

    bool operator==(const SyncRequest&) const = default;
};

// Response body of POST /sync: the packets ordered by received_at and then packet_seed (by
// storage order when asked with after_row), and their number. last_row answers after_row only:
// where the next page starts. Below the after_row asked, it says the node's store is not the
// one that row was of (it was replaced).
struct SyncResponse {
    std::vector<data::ScrambledMessage> packets;
    std::uint32_t total_count = 0;
    std::optional<std::uint64_t> last_row = std::nullopt;
};

// One entry of the peer list.
struct TorPeerInfo {
    std::string addr;
    std::optional<std::string> listening_addr;
    std::optional<std::string> onion_address;

    bool operator==(const TorPeerInfo&) const = default;
};

// Response body of GET /peers.
struct PeerListResponse {
    std::vector<TorPeerInfo> peers;
};

std::string to_json(const SubmitRequest& body);
std::string to_json(const SubmitResponse& body);
std::string to_json(const SyncRequest& body);
std::string to_json(const SyncResponse& body);
std::string to_json(const PeerListResponse& body);

Expected<SubmitRequest> submit_request_from_json(std::string_view json);
Expected<SubmitResponse> submit_response_from_json(std::string_view json);
// since_timestamp must be an integer in the signed 32-bit range; limit unsigned 32-bit or null.
Expected<SyncRequest> sync_request_from_json(std::string_view json);
Expected<SyncResponse> sync_response_from_json(std::string_view json);
Expected<PeerListResponse> peer_list_response_from_json(std::string_view json);

}  // namespace quorl::api

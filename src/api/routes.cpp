#include "api/routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "api/http_server_limits.h"
#include "api/onion_address.h"
#include "api/http_server_parse.h"
#include "api/http_server_text.h"
#include "util/error.h"
#include "util/log.h"
#include "util/unix_time.h"
#include "util/utf8.h"

namespace quorl::api {

namespace {

namespace asio = boost::asio;

spdlog::logger& routes_log() { return log::target(log::kTorServer); }

std::string submit_response(HttpStatus status, bool success, std::string message) {
    return json_response(status, to_json(SubmitResponse{success, std::move(message)}));
}

// POST bodies must be valid UTF-8 before they reach the JSON reader.
std::string_view strict_body_text(std::span<const std::uint8_t> body) {
    const std::string_view text = as_text(body);
    if (auto error = utf8_error(text)) {
        throw Error::text(fmt::format("Invalid UTF-8 in request body: {}", *error));
    }
    return text;
}

asio::awaitable<std::string> handle_peers(const ApiHandlers& handlers) {
    routes_log().info("Calling handle_peers_request");
    std::vector<TorPeerInfo> peers;
    if (handlers.peers) peers = co_await handlers.peers();
    // A peer's announced address is stored as it came: only well-formed onion addresses are
    // served, in their canonical form, so no client is sent out of onion space by this list.
    std::vector<TorPeerInfo> listed;
    for (auto& peer : peers) {
        if (!peer.onion_address) continue;
        auto onion = canonical_onion_address(*peer.onion_address);
        if (!onion) continue;
        peer.onion_address = std::move(*onion);
        listed.push_back(std::move(peer));
    }
    peers = std::move(listed);
    std::string response = handle_peers_request(peers);
    routes_log().info("Generated response: {}", first_chars(response, 100));
    co_return response;
}

asio::awaitable<std::string> handle_submit(std::string_view body, const ApiHandlers& handlers) {
    auto request = submit_request_from_json(body);
    if (!request) throw Error::system(request.error());
    if (!handlers.submit) throw Error::text("Database not initialized");

    // The intake checks the packet against the minimum read for this request, and answers
    // Stored or Known only once the packet is on disk (and relayed, when new).
    const network::IntakeResult result = co_await handlers.submit(std::move(request->packet));
    switch (result.outcome) {
        case network::IntakeOutcome::BadFormat:
            co_return submit_response(HttpStatus::BadRequest, false, "Rejected packet: legacy/invalid format");
        case network::IntakeOutcome::WeakProofOfWork:
            co_return submit_response(
                HttpStatus::Forbidden, false,
                fmt::format("Rejected packet: insufficient PoW (min_bits={})", result.min_pow_bits));
        case network::IntakeOutcome::StoreFailed:
            // Logged once when the store starts failing (a full disk fails every packet); the
            // answer says every time that the packet was not stored.
            if (result.first_failure) routes_log().warn("Failed to store packet: {}", result.error);
            co_return submit_response(HttpStatus::InternalServerError, false,
                                      fmt::format("Storage failed: {}", result.error));
        case network::IntakeOutcome::Known:
        case network::IntakeOutcome::Stored:
            break;
    }
    co_return submit_response(HttpStatus::Ok, true, "Packet stored successfully");
}

asio::awaitable<std::string> handle_sync(std::string_view body, const ApiHandlers& handlers) {
    auto request = sync_request_from_json(body);
    if (!request) throw Error::system(request.error());
    if (!handlers.database) throw Error::text("Database not initialized");

    // Never more than kMaxSyncPackets, which still is "at most limit".
    const std::uint32_t limit = std::min(request->limit.value_or(kDefaultSyncLimit), kMaxSyncPackets);
    SyncResponse response;
    if (request->after_row) {
        // By storage order: a client's position in it holds whatever this node's clock does.
        const auto after = static_cast<std::int64_t>(
            std::min<std::uint64_t>(*request->after_row, std::numeric_limits<std::int64_t>::max()));
        std::int32_t since = request->since_timestamp;
        if (request->window_seconds) {
            const std::int64_t now = handlers.now ? handlers.now() : unix_seconds_now();
            since = static_cast<std::int32_t>(std::clamp<std::int64_t>(
                now - std::int64_t{*request->window_seconds}, std::numeric_limits<std::int32_t>::min(),
                std::numeric_limits<std::int32_t>::max()));
        }
        auto rows = co_await handlers.database->packets_after_row(after, since, limit);
        response.packets = std::move(rows.packets);
        // A position past every stored row is of another store: saying so lets the client start over.
        const bool foreign = rows.newest_row && *rows.newest_row < after;
        response.last_row = static_cast<std::uint64_t>(foreign ? *rows.newest_row : rows.last_row);
    } else {
        response.packets =
            co_await handlers.database->packets_since(request->since_timestamp, limit, request->after_seed);
    }
    response.total_count = static_cast<std::uint32_t>(response.packets.size());
    co_return json_response(HttpStatus::Ok, to_json(response));
}

}  // namespace

std::string handle_peers_request(const std::vector<TorPeerInfo>& peers) {
    return json_response(HttpStatus::Ok, to_json(PeerListResponse{peers}));
}

asio::awaitable<std::string> route_request(std::string_view method, std::string_view path,
                                           std::span<const std::uint8_t> body, const ApiHandlers& handlers) {
    if (method == "GET" && path == "/peers") co_return co_await handle_peers(handlers);
    if (method == "POST" && path == "/submit") co_return co_await handle_submit(strict_body_text(body), handlers);
    if (method == "POST" && path == "/sync") co_return co_await handle_sync(strict_body_text(body), handlers);
    co_return std::string(kNotFoundResponse);
}

}  // namespace quorl::api

#include "api/routes.h"

#include <fmt/format.h>

#include <exception>
#include <optional>

#include "data/proof_of_work.h"
#include "api/http_server_limits.h"
#include "api/http_server_parse.h"
#include "api/http_server_text.h"
#include "util/error.h"
#include "util/log.h"

namespace quorl::api {

namespace {

namespace asio = boost::asio;

spdlog::logger& logger() { return log::target(log::kTorServer); }

std::string submit_response(HttpStatus status, bool success, std::string message) {
    return json_response(status, to_json(SubmitResponse{success, std::move(message)}));
}

PacketStore& store_of(const ApiHandlers& handlers) {
    return handlers.store ? *handlers.store : *database_packet_store();
}

// POST bodies must be valid UTF-8 before they reach the JSON reader.
std::string_view strict_body_text(std::span<const std::uint8_t> body) {
    if (auto error = utf8_error(body)) {
        throw Error::text(fmt::format("Invalid UTF-8 in request body: {}", *error));
    }
    return {reinterpret_cast<const char*>(body.data()), body.size()};
}

asio::awaitable<std::string> handle_peers(const ApiHandlers& handlers) {
    logger().info("Calling handle_peers_request");
    std::vector<TorPeerInfo> peers;
    if (handlers.peers) peers = co_await handlers.peers();
    std::string response = handle_peers_request(peers);
    logger().info("Generated response: {}", first_chars(response, 100));
    co_return response;
}

asio::awaitable<std::string> handle_submit(std::string_view body, const ApiHandlers& handlers) {
    auto request = submit_request_from_json(body);
    if (!request) throw Error::system(request.error());
    const data::ScrambledMessage& packet = request->packet;

    // Read on every request, so a change of the variable takes effect at once.
    const std::uint8_t min_bits = data::min_pow_difficulty();
    switch (data::validate_packet(packet, min_bits)) {
        case data::PacketValidity::BadFormat:
            co_return submit_response(HttpStatus::BadRequest, false, "Rejected packet: legacy/invalid format");
        case data::PacketValidity::InsufficientProofOfWork:
            co_return submit_response(HttpStatus::Forbidden, false,
                                      fmt::format("Rejected packet: insufficient PoW (min_bits={})", min_bits));
        case data::PacketValidity::Accepted:
            break;
    }

    if (!store_of(handlers).ready()) throw Error::text("Database not initialized");
    std::optional<std::string> failure;
    bool stored = false;
    try {
        stored = co_await store_of(handlers).store_packet(packet);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) {
        logger().warn("Failed to store packet: {}", *failure);
        co_return submit_response(HttpStatus::InternalServerError, false, fmt::format("Storage failed: {}", *failure));
    }
    // Only a first store is relayed: relaying known packets would loop between nodes.
    if (stored && handlers.on_new_packet) handlers.on_new_packet(packet);
    co_return submit_response(HttpStatus::Ok, true, "Packet stored successfully");
}

asio::awaitable<std::string> handle_sync(std::string_view body, const ApiHandlers& handlers) {
    auto request = sync_request_from_json(body);
    if (!request) throw Error::system(request.error());
    if (!store_of(handlers).ready()) throw Error::text("Database not initialized");

    SyncResponse response;
    response.packets = co_await store_of(handlers).packets_since(
        request->since_timestamp, request->limit.value_or(kDefaultSyncLimit));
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

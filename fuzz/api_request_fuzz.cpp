// Fuzzes the /sync and /submit bodies as the node's server reads them: the input is the whole
// request, cut at its blank line and routed with a real (in-memory) database behind /sync and
// an intake stand-in behind /submit. Every request gets a response or a quorl::Error (what the
// stream's task logs); a 200 answer to /sync carries a body that the client's reader accepts.
// Dictionary: fuzz/dict/http.dict
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/bodies.h"
#include "api/http_server.h"
#include "api/http_server_parse.h"
#include "data/database.h"
#include "data/proof_of_work.h"
#include "network/relay/intake_outcome.h"
#include "util/error.h"

namespace asio = boost::asio;
using namespace quorl;

namespace {

template <class T>
std::optional<T> run(asio::awaitable<T> task, bool& failed_with_error) {
    asio::io_context io;
    std::optional<T> result;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) result.emplace(std::move(value));
    });
    io.run();
    failed_with_error = false;
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const Error&) {
            failed_with_error = true;  // a request without a response: what the server logs
        } catch (...) {
            std::abort();  // nothing else may escape the routes
        }
    }
    return result;
}

// The node's store, opened once: /sync reads it and /submit adds to it.
std::shared_ptr<data::Database> g_database;

asio::awaitable<network::IntakeResult> intake_stand_in(data::ScrambledMessage packet) {
    const std::uint8_t min_bits = data::min_pow_difficulty();
    switch (data::validate_packet(packet, min_bits)) {
        case data::PacketValidity::BadFormat: co_return network::IntakeResult{network::IntakeOutcome::BadFormat, min_bits, {}};
        case data::PacketValidity::InsufficientProofOfWork:
            co_return network::IntakeResult{network::IntakeOutcome::WeakProofOfWork, min_bits, {}};
        case data::PacketValidity::Accepted: break;
    }
    const bool stored = co_await g_database->store_packet(std::move(packet));
    co_return network::IntakeResult{stored ? network::IntakeOutcome::Stored : network::IntakeOutcome::Known, min_bits, {}};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Fuzzed packets rarely carry real proof of work: let the store behind /submit be reached.
    ::setenv("QUORL_MIN_POW_BITS", "0", 1);
    bool failed = false;
    g_database = *run(data::Database::open_instance(":memory:"), failed);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> buffer(data, size);
    const std::optional<std::size_t> header_end = api::find_header_end(buffer);
    (void)api::http_detail::content_length_of_head(buffer, header_end);

    api::ApiHandlers handlers;
    handlers.database = g_database;
    handlers.submit = &intake_stand_in;
    bool failed_with_error = false;
    auto response = run(api::http_detail::build_response(buffer, header_end, handlers), failed_with_error);
    if (!response) {
        if (!failed_with_error) std::abort();
        return 0;
    }
    const std::string& bytes = response->bytes;
    if (!bytes.starts_with("HTTP/1.1 ")) std::abort();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto line_end = text.find('\n');
    const std::string_view first_line = text.substr(0, line_end);
    // The request target is the second word of the request line; only a /sync answer is a sync body.
    const auto target_at = first_line.find(' ');
    const auto target_end = target_at == std::string_view::npos ? target_at : first_line.find(' ', target_at + 1);
    const std::string_view target = target_at == std::string_view::npos
                                        ? std::string_view()
                                        : first_line.substr(target_at + 1, target_end == std::string_view::npos
                                                                               ? std::string_view::npos
                                                                               : target_end - target_at - 1);
    if (bytes.starts_with("HTTP/1.1 200 ") && target == "/sync") {
        const auto body_at = bytes.find("\r\n\r\n");
        if (body_at == std::string::npos) std::abort();
        auto answer = api::sync_response_from_json(std::string_view(bytes).substr(body_at + 4));
        if (!answer || answer->total_count != answer->packets.size()) std::abort();
    }
    return 0;
}

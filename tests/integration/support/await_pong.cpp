/*
 * Builds the expected Pong body once and compares each incoming body with it byte for byte, so no
 * other frame has to be decoded.
 */
#include "integration/support/await_pong.h"

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <variant>

#include "network/wire/frame.h"
#include "network/wire/wire_encode.h"

namespace quorl::testing {

namespace asio = boost::asio;

asio::awaitable<bool> ping_and_await_pong(network::TlsStream& stream) {
    const std::string ping = network::wire::encode_frame(network::wire::Client{network::wire::Ping{}});
    // A frame is its 4-byte length, then the body that read_frame hands back.
    const std::string pong = network::wire::encode_frame(network::wire::Client{network::wire::Pong{}}).substr(4);
    co_await asio::async_write(stream, asio::buffer(ping), asio::use_awaitable);
    for (;;) {
        auto frame = co_await network::read_frame(stream);
        const auto* body = std::get_if<network::FrameBody>(&frame);
        // Any result other than a body ends the wait, rather than looping on a link that has no
        // further frames to give.
        if (body == nullptr) co_return false;
        if (body->bytes == pong) co_return true;
    }
}

}  // namespace quorl::testing

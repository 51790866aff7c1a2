/*
 * Uses only blocking socket calls, which is why neither io_context is ever run.
 */
#include "integration/support/free_port.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace quorl::testing {

std::uint16_t free_port() {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The system chose the number at bind, so it is read back before the acceptor's destructor
    // releases it.
    return acceptor.local_endpoint().port();
}

bool accepts_connections(std::uint16_t port) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    // The error_code overload turns a refused connection into false instead of an exception.
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    return !ec;
}

}  // namespace quorl::testing

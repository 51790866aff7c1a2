#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/command_line.h"

namespace quorl::app {

// Each role runs as the runtime's main task; an exception ending it is the role's error.
boost::asio::awaitable<void> run_node(NodeArgs args);
boost::asio::awaitable<void> run_client_connect(ClientConnectArgs args);
boost::asio::awaitable<void> run_client_host(ClientHostArgs args);
boost::asio::awaitable<void> run_client_tui(ClientTuiArgs args);

// Dispatches a parsed command to its role.
boost::asio::awaitable<void> run_command(Command command);

}  // namespace quorl::app

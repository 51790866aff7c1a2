#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "tui/app.h"
#include "tui/client_hooks.h"

namespace quorl::tui {

// The input line split into a command word (lower-cased) and its argument (trimmed).
struct ParsedCommand {
    std::string word;
    std::string argument;
    friend bool operator==(const ParsedCommand&, const ParsedCommand&) = default;
};

// Trims `input`, splits it at the first whitespace character, lower-cases the command word and
// trims the rest. Whitespace is Unicode white space, as a user may paste it.
ParsedCommand parse_command(std::string_view input);

// Runs the command typed in `app.input` (help, msgs, messages, logs, clear, quit, exit, post).
// Afterwards, unless a post asked to keep the input, the mode is Normal and the input empty.
boost::asio::awaitable<void> execute_command(App& app, const PostHandler& post);

}  // namespace quorl::tui

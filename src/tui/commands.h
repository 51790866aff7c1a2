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

// Whether the client goes on after a command.
enum class CommandResult { Continue, Quit };

// What a post longer than a message's content says before it is cut (log WARN on
// "quorl::it::client::events", and the status), with the typed and the kept byte counts.
inline constexpr const char* kPostCutLog = "Post is {} bytes, over the {} a message holds: only the first {} are sent";
inline constexpr const char* kPostCutStatus = "Post cut from {} to {} bytes";

// Shown in the input box's title after an unknown command word, which is kept in the input
// with Insert mode: Home, then typing "post ", sends it.
inline constexpr const char* kUnknownCommandHint = "not a command. To send it: Home, type post + space, Enter";

// Cuts `text` to at most data::kContentBytes bytes, at a character boundary; returns the new
// length.
std::size_t cut_to_content(std::string& text);

// Runs the command typed in `app.input` (help, msgs, messages, logs, clear, quit, exit, post).
// `quit` and `exit` end the client. `post +N text` asks for N more bits of work (1 to
// kMaxExtraPostBits; otherwise the line stays and the status says why). A post longer than a
// message holds is announced and cut first. Afterwards the mode is Normal and the input empty,
// unless a post asked to keep the input, or the command word was unknown: then the input and
// Insert mode stay, and `app.input_hint` says how to send the text.
boost::asio::awaitable<CommandResult> execute_command(App& app, const PostHandler& post);

}  // namespace quorl::tui

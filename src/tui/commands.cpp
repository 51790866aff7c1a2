#include "tui/commands.h"

#include <fmt/format.h>

#include <utility>

#include "data/message.h"
#include "tui/post_work.h"
#include "util/log.h"
#include "util/utf8.h"

namespace quorl::tui {

namespace {

bool is_whitespace(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Byte length of the whitespace character at the start of `text`, or 0.
std::size_t whitespace_at(std::string_view text) {
    if (text.empty()) return 0;
    auto step = decode_utf8(text);
    return is_whitespace(step.code_point) && step.code_point != kReplacementChar ? step.length : 0;
}

// Byte length of the whitespace character ending `text`, or 0.
std::size_t whitespace_before_end(std::string_view text) {
    std::size_t start = text.size();
    while (start > 0) {
        --start;
        if (!is_utf8_continuation(text[start])) break;
    }
    if (start == text.size()) return 0;
    auto tail = text.substr(start);
    return whitespace_at(tail) == tail.size() ? tail.size() : 0;
}

std::string_view trim(std::string_view text) {
    while (std::size_t n = whitespace_at(text)) text.remove_prefix(n);
    while (std::size_t n = whitespace_before_end(text)) text.remove_suffix(n);
    return text;
}

std::string lower_ascii(std::string_view word) {
    std::string out(word);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// After a command: back to Normal mode with an empty input.
CommandResult finish(App& app) {
    app.mode = InputMode::Normal;
    app.input.clear();
    app.cursor = 0;
    return CommandResult::Continue;
}

}  // namespace

ParsedCommand parse_command(std::string_view input) {
    std::string_view text = trim(input);
    for (std::size_t i = 0; i < text.size();) {
        if (std::size_t n = whitespace_at(text.substr(i))) {
            return {lower_ascii(text.substr(0, i)), std::string(trim(text.substr(i + n)))};
        }
        i += decode_utf8(text.substr(i)).length;
    }
    return {lower_ascii(text), {}};
}

std::size_t cut_to_content(std::string& text) {
    if (text.size() <= data::kContentBytes) return text.size();
    std::size_t end = data::kContentBytes;
    while (end > 0 && is_utf8_continuation(text[end])) --end;  // never half a character
    text.resize(end);
    return end;
}

boost::asio::awaitable<CommandResult> execute_command(App& app, const PostHandler& post) {
    auto& events = log::target(log::kClientEvents);
    ParsedCommand command = parse_command(app.input);
    const std::string& word = command.word;
    if (word == "help") {
        app.show_help = true;
    } else if (word == "msgs" || word == "messages") {
        app.focus = Focus::Messages;
    } else if (word == "logs") {
        app.focus = Focus::Logs;
    } else if (word == "clear") {
        clear_action(app);
    } else if (word == "quit" || word == "exit") {
        co_return CommandResult::Quit;  // as the help says
    } else if (word.empty()) {
        // Only returns to Normal mode.
    } else if (word == "post") {
        if (command.argument.empty()) {
            events.info("post requires some text after it");
            co_return finish(app);
        }
        // "post +N text": N more bits of work, so the post lasts longer under nodes' caps.
        const PostWork work = parse_post_work(command.argument);
        if (work.out_of_range) {
            events.info(kExtraWorkRange, kMaxExtraPostBits);
            app.status->set(fmt::format(kExtraWorkRange, kMaxExtraPostBits));
            co_return CommandResult::Continue;  // the line stays for a correction
        }
        std::string text(work.text);
        // Said before the text is cut, so the lost part is never lost silently.
        const std::size_t typed = text.size();
        if (cut_to_content(text) < typed) {
            events.warn(kPostCutLog, typed, data::kContentBytes, text.size());
            app.post_note = fmt::format(kPostCutStatus, typed, text.size());
            app.status->set(app.post_note);
        }
        command.argument = work.extra_bits > 0 ? fmt::format("+{} {}", work.extra_bits, text) : std::move(text);
        if (co_await post(std::move(command.argument)) == PostOutcome::KeepInput) co_return CommandResult::Continue;
    } else {
        // Most likely a message typed without `post`: the text stays, with the way to send it.
        events.info("Unknown command: {}", word);
        app.input_hint = kUnknownCommandHint;
        co_return CommandResult::Continue;
    }
    co_return finish(app);
}

}  // namespace quorl::tui

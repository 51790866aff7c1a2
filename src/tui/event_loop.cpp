#include "tui/event_loop.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <type_traits>
#include <variant>
#include <cstdint>

#include <utility>

#include "term/control.h"
#include "term/event_reader.h"
#include "term/raw_mode.h"
#include "term/terminal.h"
#include "term/terminal_signals.h"
#include "tui/draw.h"
#include "tui/fatal_hook.h"
#include "tui/keys.h"
#include "tui/post_queue.h"
#include "tui/unread.h"

namespace quorl::tui {

namespace asio = boost::asio;

namespace {

// Applies the waiting events; false when the loop is to end (quit key, end or error of input).
asio::awaitable<bool> apply_events(App& app, term::EventReader& reader, const PostHandler& post) {
    while (auto event = reader.try_next()) {
        if (auto* key = std::get_if<term::KeyEvent>(&*event)) {
            if (key->kind != term::KeyKind::Press) continue;
            if (co_await handle_key(app, *key, post) == KeyResult::Quit) co_return false;
        } else if (auto* paste = std::get_if<term::PasteEvent>(&*event)) {
            handle_paste(app, *paste);
        } else if (std::holds_alternative<term::EndEvent>(*event) || std::holds_alternative<term::ErrorEvent>(*event)) {
            co_return false;
        }
        // Mouse, resize and focus events: a resize shows at the next draw.
    }
    co_return true;
}

// A post that failed and kept its text goes back into the input line once that is empty, so
// nothing the user is typing meanwhile is overwritten. The mode is left as the user has it.
void put_back_returned_post(App& app, PostQueue& posts) {
    if (!app.input.empty()) return;
    if (auto line = posts.take_returned()) {
        app.input = std::move(*line);
        app.cursor = app.input.size();
    }
}

asio::awaitable<void> run_screen(App& app, const ClientHooks& hooks, TerminalFds fds) {
    auto executor = co_await asio::this_coro::executor;
    term::Terminal terminal(fds.output, fds.ascii_only);
    install_fatal_hook();
    term::install_terminal_signal_handlers();
    hooks.start_sync();
    term::EventReader reader(executor, fds.input);
    asio::steady_timer timer(executor);
    DrawCache cache;
    UnreadCounter unread;
    // Posting runs beside the loop: Enter hands the text over and the loop goes on at once.
    auto posts = std::make_shared<PostQueue>(executor, hooks.post, app.status);
    PostHandler hand_over = [&app, posts](std::string text) -> asio::awaitable<PostOutcome> {
        co_return posts->enqueue(std::move(text), app.input, std::exchange(app.post_note, {}));
    };
    auto next_tick = std::chrono::steady_clock::now();
    std::uint64_t logs_seen = 0;
    for (;;) {
        timer.expires_at(next_tick);
        co_await timer.async_wait(asio::use_awaitable);
        next_tick = next_tick_after(next_tick, std::chrono::steady_clock::now());
        if (auto failure = posts->failure()) std::rethrow_exception(failure);
        put_back_returned_post(app, *posts);
        if (!co_await apply_events(app, reader, hand_over)) co_return;
        // Only when something was logged; a busy buffer keeps the old copy.
        app.log_buffer->try_copy_changed(app.logs, logs_seen);
        terminal.draw([&](term::Frame& frame) { draw(frame, app, cache); });
        unread.update(app);
    }
}

}  // namespace

std::chrono::steady_clock::time_point next_tick_after(std::chrono::steady_clock::time_point due,
                                                      std::chrono::steady_clock::time_point now) {
    auto next = due + kTickPeriod;
    // Ticks missed while the loop was held up collapse into the one just drawn.
    return next <= now ? now + kTickPeriod : next;
}

asio::awaitable<void> run_event_loop(App& app, ClientHooks hooks, TerminalFds fds) {
    term::RawMode raw(fds.input, fds.output);  // restored by its destructor if the next step fails
    term::enter_screen(fds.output);

    std::exception_ptr failure;
    try {
        co_await run_screen(app, hooks, fds);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The loop's error is the one reported.
        try { term::leave_full_screen(raw, fds.output); } catch (...) {}  // NOLINT
        std::rethrow_exception(failure);
    }
    term::leave_full_screen(raw, fds.output);
}

}  // namespace quorl::tui

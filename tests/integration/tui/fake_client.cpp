// The terminal client's screen with a fake Tor client task, for the tmux test. A post is
// accepted at once and shows up as if the next sync had brought it back. Environment:
//   FAKE_CLIENT_MESSAGES=n   start with n messages "message 0" .. "message n-1"
//   FAKE_CLIENT_PID_FILE=p   write the process id to p once the screen is up
//   FAKE_CLIENT_POST_HANGS=1 a post never finishes, as one to nodes that never answer
//   FAKE_CLIENT_WARN=text    log a WARN with this text once the screen is up
//   FAKE_CLIENT_NODES_FILE=p the real sync task runs against a fake Tor client task: its two
//                            nodes answer while p holds "up", and every Sync fails while it
//                            holds anything else
//   FAKE_CLIENT_TEXT=t       start with one more message holding t (after the n above)
// Posting the text "crash" aborts the process, to show the terminal restored after a crash.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>
#include <unistd.h>

#include "client/node_view.h"
#include "client/tor_client_request.h"
#include "term/charset.h"
#include "tui/app.h"
#include "tui/event_loop.h"
#include "tui/log_capture.h"
#include "tui/sync_task.h"
#include "util/queue.h"
#include "util/error.h"
#include "util/log.h"

namespace {

using namespace quorl;

data::Message make_message(std::string_view text) {
    data::Message m;
    std::memcpy(m.content.data(), text.data(), std::min(text.size(), m.content.size()));
    static std::uint32_t next_id = 0;
    ++next_id;
    std::memcpy(m.message_id.data(), &next_id, sizeof next_id);
    return m;
}

void append_message(tui::App& app, std::string_view text) {
    auto list = app.messages->read([](const auto& messages, auto) { return messages; });
    list.push_back(make_message(text));
    app.messages->replace(std::move(list));
}

bool nodes_up(const std::string& path) {
    std::string state;
    std::ifstream(path) >> state;
    return state == "up";
}

// The Tor client task's stand-in for the sync task: two known nodes that answer Sync with no
// packets while `path` says "up", and rest (Sync fails) otherwise.
boost::asio::awaitable<void> serve_fake_nodes(QueueReceiver<client::TorClientRequest> requests, std::string path,
                                              client::SharedNodeView view) {
    const std::string node = "fakenodeaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.onion";
    while (auto request = co_await requests.receive()) {
        auto* sync = std::get_if<client::Sync>(&*request);
        if (sync == nullptr) continue;
        if (nodes_up(path)) {
            view->update({2, 2, node});
            sync->reply.send(std::vector<data::ScrambledMessage>{});
        } else {
            view->update({2, 0, std::nullopt});
            sync->reply.send(Error::text("Every known node failed lately"));
        }
    }
}

}  // namespace

int main() {
    boost::asio::io_context io;
    tui::App app;
    if (const char* n = std::getenv("FAKE_CLIENT_MESSAGES")) {
        for (int i = 0; i < std::atoi(n); ++i) append_message(app, "message " + std::to_string(i));
    }
    if (const char* text = std::getenv("FAKE_CLIENT_TEXT")) append_message(app, text);
    try {
        tui::install_log_capture(app.log_buffer);
    } catch (const Error& e) {
        std::fprintf(stderr, "Error: %s\n", e.diagnostic().c_str());
        return 1;
    }

    tui::ClientHooks hooks;
    hooks.post = [&app](std::string text) -> boost::asio::awaitable<tui::PostOutcome> {
        if (text == "crash") std::abort();
        if (std::getenv("FAKE_CLIENT_POST_HANGS") != nullptr) {
            boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(24));
            co_await never.async_wait(boost::asio::use_awaitable);
        }
        log::target(log::kClientEvents).info("Message Status: {}", "[true, true, true, true]");
        append_message(app, text);
        co_return tui::PostOutcome::Posted;
    };
    hooks.start_sync = [&app, &io] {
        if (const char* path = std::getenv("FAKE_CLIENT_PID_FILE")) std::ofstream(path) << getpid() << "\n";
        if (const char* text = std::getenv("FAKE_CLIENT_WARN")) log::target(log::kClientTui).warn("{}", text);
        const char* nodes_file = std::getenv("FAKE_CLIENT_NODES_FILE");
        if (nodes_file == nullptr) {
            log::target(log::kClientTui).info("Synced {} Messages..", 0);
            return;
        }
        auto [tor, requests] = make_queue<client::TorClientRequest>(io.get_executor());
        auto view = std::make_shared<client::NodeView>();
        boost::asio::co_spawn(io, serve_fake_nodes(std::move(requests), nodes_file, view), boost::asio::detached);
        tui::SyncTaskOptions options;
        options.status = app.status;
        options.node = app.node;
        options.reachable = app.tor_clients;
        options.received = app.receiving;
        options.node_view = view;
        tui::spawn_sync_task(io.get_executor(), std::move(tor), app.messages, std::move(options));
    };

    tui::TerminalFds terminal;
    terminal.ascii_only = !term::locale_is_utf8();
    if (terminal.ascii_only) std::printf("%s\n", term::not_utf8_notice(term::locale_charset()).c_str());
    std::fflush(stdout);

    std::exception_ptr failure;
    boost::asio::co_spawn(io, tui::run_event_loop(app, std::move(hooks), terminal),
                          [&](std::exception_ptr e) {
                              failure = e;
                              io.stop();  // a pending post is abandoned, as the real client's exit does
                          });
    io.run();
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const Error& e) {
            std::fprintf(stderr, "Error: %s\n", e.diagnostic().c_str());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Error: %s\n", e.what());
        }
        return 1;
    }
    // As the real client does: the role is over, and the tasks still on the io_context (the
    // sync task, the fake nodes) end with the process rather than through their destructors.
    std::fflush(stdout);
    std::_Exit(0);
}

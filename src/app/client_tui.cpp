#include <boost/asio/this_coro.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "app/output.h"
#include "app/roles.h"
#include "client/tor_client_ask.h"
#include "client/tor_client_task.h"
#include "data/database.h"
#include "term/charset.h"
#include "tui/app.h"
#include "tui/client_hooks.h"
#include "tui/event_loop.h"
#include "tui/log_capture.h"
#include "tui/post_work.h"
#include "tui/posting.h"
#include "tui/sync_task.h"
#include "util/file_io.h"
#include "util/home.h"
#include "util/runtime.h"

namespace quorl::app {

namespace asio = boost::asio;

namespace {

// Discovery through the bootstrap address; every failure is printed and the client goes on. It
// takes at most the task's discovery budget and prints a line for each node it asks, so a slow
// start is not a silent one.
asio::awaitable<void> discover(client::TorClientSender tor, std::string bootstrap) {
    std::optional<std::string> failure;
    try {
        auto progress = [](const std::string& line) { say("{}", line); };
        auto found = co_await client::ask_discover(std::move(tor), std::move(bootstrap), progress);
        say("Found {} peers", found.size());
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) say("Failed to get peers: {}", *failure);
    say("Discovery over");
}

}  // namespace

asio::awaitable<void> run_client_tui(ClientTuiArgs args) {
    auto executor = co_await asio::this_coro::executor;
    say("Starting TUI..");
    tui::TerminalFds terminal;
    terminal.ascii_only = !term::locale_is_utf8();
    if (terminal.ascii_only) say("{}", term::not_utf8_notice(term::locale_charset()));

    std::string storage = expand_home("~/.quorl");
    auto make_storage = [storage] { create_directories(storage); };
    co_await runtime::run_blocking(std::move(make_storage));
    std::shared_ptr<data::Database> database = co_await data::open(expand_home("~/.quorl/client_storage"));

    client::TorClientTaskOptions tor_options;
    tor_options.database = database;
    auto node_view = std::make_shared<client::NodeView>();
    tor_options.node_view = node_view;
    client::TorClientSender tor = client::spawn_tor_client_task(executor, storage, std::move(tor_options));
    say("Started client, discovering peers");

    co_await discover(tor, std::move(args.bootstrap));

    tui::App app;
    tui::install_log_capture(app.log_buffer);

    tui::ClientHooks hooks;
    hooks.post = [tor, status = app.status, own = app.own_posts](std::string text) -> asio::awaitable<tui::PostOutcome> {
        return tui::post_message(tor, status, std::move(text), own);
    };
    hooks.start_sync = [executor, tor, messages = app.messages, database, node_view, status = app.status,
                        node = app.node, reachable = app.tor_clients, received = app.receiving] {
        tui::SyncTaskOptions sync_options;
        sync_options.database = [database] { return database.get(); };
        sync_options.status = status;
        sync_options.node = node;
        sync_options.reachable = reachable;
        sync_options.received = received;
        sync_options.node_view = node_view;
        tui::spawn_sync_task(executor, tor, messages, std::move(sync_options));
    };
    tui::spawn_post_cost_estimate(executor, app.status);
    co_await tui::run_event_loop(app, std::move(hooks), terminal);
}

}  // namespace quorl::app

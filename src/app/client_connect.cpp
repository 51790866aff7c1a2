/*
 * Tests one bootstrap address step by step: the address is checked, storage is prepared, a tor is
 * started, and the node is asked for its peers. A refused address or a tor that cannot start ends
 * the run at once with ReportedFailure. A failed peer request is only noted, so that tor is
 * stopped before the same exception is thrown.
 */
#include <fmt/format.h>

#include "app/client_connect.h"
#include "app/output.h"
#include "app/reported_failure.h"
#include "app/roles.h"
#include "data/database.h"
#include "api/onion_address.h"
#include "api/tor_client.h"
#include "api/get_peers.h"
#include "tor/tor_process.h"
#include "util/error.h"
#include "util/file_io.h"
#include "util/home.h"
#include "util/runtime.h"

namespace quorl::app {

BootstrapCheck check_bootstrap(std::string_view address) {
    if (auto onion = api::canonical_onion_address(address)) return {std::move(onion), {}};
    // This only picks the wording: "abc.onion" and "abc.onion:81" get the malformed line,
    // "example.com" the other.
    const bool meant_onion = address.ends_with(".onion") || address.find(".onion:") != std::string_view::npos;
    return {std::nullopt, meant_onion ? kMalformedOnionLine : kNotOnionLine};
}

boost::asio::awaitable<void> run_client_connect(ClientConnectArgs args) {
    const std::string& address = args.bootstrap;
    say("Testing Tor connection to bootstrap node: {}", address);
    const BootstrapCheck check = check_bootstrap(address);
    if (!check.onion) {
        say("{}", check.refusal);
        throw ReportedFailure("not an onion address");
    }
    // ~/.quorl first: opening the database inside a missing directory fails on a fresh machine.
    std::string storage = expand_home("~/.quorl");
    auto make_storage = [storage] { create_directories(storage); };
    co_await runtime::run_blocking(std::move(make_storage));
    auto database = co_await data::open(expand_home("~/.quorl/client_storage"));  // held for the run

    api::TorClientHandle client;
    try {
        client = co_await api::init_tor_client(storage);
    } catch (const Error& e) {
        say("{}", e.what());
        throw ReportedFailure(e.what());
    }
    say("Tor client initialized successfully");

    std::optional<std::string> failure;
    std::size_t count = 0;
    try {
        auto peers = co_await api::get_peers(client, *check.onion);
        count = peers.size();
    } catch (const Error& e) {
        // Copied out of the handler because co_await is not allowed inside a catch block, and tor
        // has to be stopped before this function throws.
        failure = e.what();
    }
    if (failure) {
        say("{}: {}", address, *failure);
    } else {
        say("{}", address);
        say("Node reports {} peers", count);
    }
    // End our tor here rather than leave it to the process exit.
    co_await client->tor->stop();
    // A failed test is a failure to scripts too.
    if (failure) throw ReportedFailure(*failure);
}

}  // namespace quorl::app

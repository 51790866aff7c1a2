/*
 * Turns argv into the argument struct of one role, or into an exit status once the parser has
 * printed help, the version or an error. Numeric options are bound to strings: validators judge
 * the text during the parse, and conversion to integers follows only when it has succeeded. The
 * conversion has no error path of its own, so it depends on those validators and on defaults that
 * parse.
 */
#include "app/command_line.h"

#include <boost/asio/ip/address.hpp>

#include <CLI/CLI.hpp>

#include "util/decimal.h"

namespace quorl::app {

namespace {

// The longest message window and the longest keep a user may set for the terminal client.
constexpr std::uint32_t kLongestWindowHours = 24 * 30;
constexpr std::uint32_t kLongestKeepDays = 3650;

// CLI11 reads "010" as octal and "0x10" as hex; the grammar wants plain decimal with a range.
template <class T>
CLI::Validator decimal_in_range() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            if (parse_decimal<T>(value)) return {};
            return "Value " + value + " is not a decimal number in range " +
                   std::to_string(std::numeric_limits<T>::min()) + ".." +
                   std::to_string(std::numeric_limits<T>::max());
        },
        "", "");
}

// A decimal number of type T from `low` to `high`.
template <class T>
CLI::Validator decimal_between(T low, T high) {
    return CLI::Validator(
        [low, high](std::string& value) -> std::string {
            auto parsed = parse_decimal<T>(value);
            // Both ends are included: with 1 and 720, "720" passes and "721" gets the message
            // below, as does text that is no number.
            if (parsed && *parsed >= low && *parsed <= high) return {};
            return "Value " + value + " is not a decimal number in range " + std::to_string(low) + ".." +
                   std::to_string(high);
        },
        "", "");
}

// An IPv4 or IPv6 address literal, as the peer listener can bind it.
CLI::Validator ip_address() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            // With an error code, make_address reports a bad literal instead of throwing. Nothing
            // is resolved, so a host name such as "localhost" is refused.
            boost::system::error_code ec;
            (void)boost::asio::ip::make_address(value, ec);
            if (!ec) return {};
            return "Value " + value + " is not an IP address";
        },
        "", "");
}

#ifndef QUORL_VERSION
#define QUORL_VERSION "unknown"
#endif
constexpr const char* kVersion = QUORL_VERSION;

// Precondition: `text` passed a validator for the same T or is a default that parses. The optional
// is dereferenced unchecked, so other text is undefined behaviour.
template <class T>
T decimal(const std::string& text) {
    return *parse_decimal<T>(text);
}

}  // namespace

ParseOutcome parse_command_line(int argc, const char* const* argv) {
    CLI::App app("A decentralized, privacy-focused social platform", "quorl");
    app.require_subcommand(1);
    app.failure_message(CLI::FailureMessage::help);
    app.set_version_flag("-V,--version", std::string("quorl ") + kVersion, "Print the version and exit");

    // The options refer to these locals and write to them during the parse, so the locals must
    // outlive it.
    NodeArgs node;
    // Stays empty unless -p is given. The default_str text is only shown in the help; it is not
    // stored here or run through the check.
    std::string node_port;
    std::string max_client_peers = "10";
    std::string bootstrap;
    auto* node_cmd = app.add_subcommand(
        "node", "Run a node: store packets, serve clients over a Tor onion service, gossip with peers over TLS");
    node_cmd->add_option("-p,--port", node_port, "TCP port for peer links, for this run only")
        ->type_name("PORT")
        ->default_str("port in the config file, 7337")
        ->check(decimal_in_range<std::uint16_t>());
    node_cmd->add_option("-c,--config-path", node.config_path, "Node configuration file, created when missing")
        ->type_name("CONFIG_PATH")
        ->default_str(node.config_path);
    node_cmd->add_option("-s,--storage-path", node.storage_path, "The node's SQLite packet store")
        ->type_name("STORAGE_PATH")
        ->default_str(node.storage_path);
    node_cmd->add_flag("-i,--interactive-terminal", node.interactive_terminal, "Accepted and ignored");
    node_cmd->add_option("-b,--bootstrap", bootstrap,
                         "Bootstrap node address (overrides seed_nodes.txt): IP:PORT of another node's peer port")
        ->type_name("BOOTSTRAP");
    node_cmd->add_option("--max-client-peers", max_client_peers, "Maximum number of peers to connect to")
        ->type_name("MAX_CLIENT_PEERS")
        ->default_str("10")
        ->check(decimal_between<std::uint64_t>(0, kMaxClientPeersCeiling));
    node_cmd->add_option("--listen-address", node.listen_address, "Address the peer listener binds")
        ->type_name("ADDRESS")
        ->default_str(node.listen_address)
        ->check(ip_address());

    auto* client_cmd = app.add_subcommand("client", "Client roles: read and post through Tor");
    client_cmd->require_subcommand(1);
    client_cmd->failure_message(CLI::FailureMessage::help);

    ClientConnectArgs connect;
    auto* connect_cmd = client_cmd->add_subcommand(
        "connect", "Test that a node's onion service answers and print how many peers it knows; exit 1 if not");
    connect_cmd->add_option("BOOTSTRAP", connect.bootstrap, "The node's onion address (ends in .onion)")
        ->required()
        ->type_name("BOOTSTRAP");

    ClientHostArgs host;
    std::string host_port = "7337";
    auto* host_cmd = client_cmd->add_subcommand("host", "Print \"Hosting API\" and exit (the options are not used)");
    host_cmd->add_option("-l,--listening-address", host.listening_address, "Not used")
        ->type_name("LISTENING_ADDRESS")
        ->default_str(host.listening_address);
    host_cmd->add_option("-p,--port", host_port, "Not used")
        ->type_name("PORT")
        ->default_str("7337")
        ->check(decimal_in_range<std::int16_t>());

    ClientTuiArgs tui;
    auto* tui_cmd = client_cmd->add_subcommand("tui", "The full-screen terminal client: read and post messages");
    tui_cmd->add_option("-b,--bootstrap", tui.bootstrap, "Onion address of a node to discover the others through")
        ->required()
        ->type_name("BOOTSTRAP");
    // These texts, not the initializers in ClientTuiArgs, set the values when the options are
    // absent, because both fields are overwritten after the parse. Change a default in both
    // places.
    std::string window_hours = "2";
    std::string keep_days = "1";
    tui_cmd->add_option("--window-hours", window_hours, "Show the messages of the last HOURS")
        ->type_name("HOURS")
        ->default_str(window_hours)
        ->check(decimal_between<std::uint32_t>(1, kLongestWindowHours));
    // The two options are not compared here: 48 hours with 1 day parses, and run_client_tui then
    // raises the keep to 48 hours.
    tui_cmd->add_option("--keep-days", keep_days, "Keep messages this many DAYS (at least the window)")
        ->type_name("DAYS")
        ->default_str(keep_days)
        ->check(decimal_between<std::uint32_t>(1, kLongestKeepDays));

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version requests arrive as exceptions too, with code 0. exit() prints the text
        // and returns the code; every nonzero one becomes 2.
        int status = app.exit(e);
        return {std::nullopt, status == 0 ? 0 : 2};
    }

    ParseOutcome outcome;
    // Both require_subcommand(1) calls have held by now, so exactly one leaf command was parsed
    // and the final else can only be "tui".
    if (node_cmd->parsed()) {
        if (!node_port.empty()) node.port = decimal<std::uint16_t>(node_port);
        // Set only when the option was on the command line; otherwise it stays nullopt and the
        // node turns to its seed list.
        if (node_cmd->count("--bootstrap") > 0) node.bootstrap = bootstrap;
        node.max_client_peers = decimal<std::uint64_t>(max_client_peers);
        outcome.command = node;
    } else if (connect_cmd->parsed()) {
        outcome.command = connect;
    } else if (host_cmd->parsed()) {
        host.port = decimal<std::int16_t>(host_port);
        outcome.command = host;
    } else {
        tui.window_hours = decimal<std::uint32_t>(window_hours);
        tui.keep_days = decimal<std::uint32_t>(keep_days);
        outcome.command = tui;
    }
    return outcome;
}

}  // namespace quorl::app

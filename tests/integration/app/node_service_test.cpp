// The node as the quorl-node systemd service runs it: the unit's own command line and
// environment, with a temporary HOME, a loopback port of the test's and an offline tor.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/free_port.h"
#include "integration/support/process_runner.h"

namespace quorl::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartTimeout = 60s;
constexpr const char* kUnit = QUORL_SOURCE_DIR "/packaging/quorl-node.service";
constexpr const char* kTorFailed = "Tor cannot bootstrap: DisableNetwork is set";

struct ServiceCommand {
    std::vector<std::string> args;              // after the binary
    std::map<std::string, std::string> env;     // Environment= lines
};

ServiceCommand read_unit() {
    std::ifstream in(kUnit);
    EXPECT_TRUE(in.good()) << kUnit;
    ServiceCommand command;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("ExecStart=")) {
            std::istringstream words(line.substr(std::string("ExecStart=").size()));
            std::string word;
            words >> word;
            EXPECT_EQ(word, "/usr/bin/quorl");  // what the package installs
            while (words >> word) command.args.push_back(word);
        } else if (line.starts_with("Environment=")) {
            std::string assignment = line.substr(std::string("Environment=").size());
            auto eq = assignment.find('=');
            EXPECT_NE(eq, std::string::npos) << line;
            command.env[assignment.substr(0, eq)] = assignment.substr(eq + 1);
        }
    }
    return command;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

struct Output {
    std::string out;
    std::string err;
};

// Runs the service's node until its offline tor has failed (logged and printed), then stops it
// with SIGTERM as systemd does and checks that its tor went with it.
Output run_service_node(const TempHome& home, bool stderr_is_journal,
                        std::optional<std::string> journal_stream) {
    ServiceCommand unit = read_unit();
    EXPECT_EQ(unit.args, std::vector<std::string>{"node"});
    EXPECT_EQ(unit.env.count("QUORL_LOG"), 1u) << "the service logs to the journal";
    auto options = ProcessOptions::quorl(home.path(), unit.args);
    // Never the default port on every interface: a port of the test's own, on loopback.
    options.args.insert(options.args.end(),
                        {"--port", std::to_string(free_port()), "--listen-address", "127.0.0.1"});
    for (const auto& [name, value] : unit.env) {
        if (name != "HOME") options.env[name] = value;
    }
    if (journal_stream) options.env["JOURNAL_STREAM"] = *journal_stream;
    options.stderr_is_journal = stderr_is_journal;

    Process node(options);
    EXPECT_TRUE(node.wait_for_output("Node client running with peer discovery", kStartTimeout))
        << node.out() << node.err();
    // The error event and the status line of the onion-event consumer both name the failure.
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (count_of(node.err(), kTorFailed) < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(count_of(node.err(), kTorFailed), 2u) << node.err();
    node.signal(SIGTERM);
    EXPECT_EQ(node.wait(30s), 128 + SIGTERM);
    EXPECT_EQ(wait_no_tor_under(home.path(), 15s), std::vector<pid_t>{});
    return {node.out(), node.err()};
}

// The events every run of the service's node logs at start with its offline tor, in the order
// logged: level, syslog priority, target, message.
struct Event {
    const char* level;
    int priority;
    const char* target;
    std::string message;
};

std::vector<Event> start_events(const TempHome& home) {
    return {
        {"info", 6, "quorl::network::discovery",
         "Seed nodes file not found at " + home.quorl_dir() + "/seed_nodes.txt, creating default"},
        {"warning", 4, "quorl::network::discovery", "No seed nodes available for discovery"},
        {"error", 3, "quorl::tor::server", std::string("Tor server error: ") + kTorFailed},
    };
}

TEST(NodeService, LogLinesCarryTheirPriorityWhenStandardErrorIsTheJournal) {
    TempHome home;
    Output run = run_service_node(home, true, std::nullopt);
    auto lines = lines_of(run.err);
    for (const auto& event : start_events(home)) {
        const std::string line = "<" + std::to_string(event.priority) + ">" + event.level + " " +
                                 event.target + ": " + event.message;
        EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line << "\n" << run.err;
    }
    // Every other line on standard error is a status line, left as it was: no time anywhere.
    // They are the onion service's failure and the announcement of the next attempt.
    const std::regex log_line("<[2-7]>(trace|debug|info|warning|error|critical) quorl::[a-z:]+: .*");
    const std::regex retry_line("No onion service: no client can reach this node\\. Trying again in [0-9]+ s \\(attempt [0-9]+\\)");
    for (const auto& line : lines) {
        if (!std::regex_match(line, log_line) && !std::regex_match(line, retry_line)) {
            EXPECT_EQ(line, std::string("Tor server error: ") + kTorFailed) << run.err;
        }
    }
    // Standard output keeps its status lines as they are.
    EXPECT_NE(run.out.find("Database Initialized\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find('<'), std::string::npos) << run.out;
}

TEST(NodeService, LogLinesStayPlainWhereStandardErrorIsNotTheJournal) {
    struct Case {
        const char* what;
        std::optional<std::string> journal_stream;
    };
    // The second: JOURNAL_STREAM inherited from a service, standard error redirected elsewhere.
    for (const Case& c : {Case{"no JOURNAL_STREAM", std::nullopt}, Case{"another stream", "1:1"}}) {
        SCOPED_TRACE(c.what);
        TempHome home;
        Output run = run_service_node(home, false, c.journal_stream);
        auto lines = lines_of(run.err);
        for (const auto& event : start_events(home)) {
            const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )" + std::string(event.level) +
                                  " " + event.target + ": " +
                                  std::regex_replace(event.message, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"));
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [&](const std::string& l) { return std::regex_match(l, line); }),
                      1)
                << event.message << "\n" << run.err;
        }
        for (const auto& l : lines) EXPECT_FALSE(l.starts_with("<")) << l;
    }
}

}  // namespace
}  // namespace quorl::testing

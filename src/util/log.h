#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <memory>
#include <string_view>

namespace quorl::log {

// The seven log targets of the system.
inline constexpr std::string_view kNetworkServer = "quorl::network::server";
inline constexpr std::string_view kNetworkClient = "quorl::network::client";
inline constexpr std::string_view kNetworkDiscovery = "quorl::network::discovery";
inline constexpr std::string_view kTorServer = "quorl::tor::server";
inline constexpr std::string_view kTorClient = "quorl::tor::client";
inline constexpr std::string_view kClientTui = "quorl::it::client::tui";
inline constexpr std::string_view kClientEvents = "quorl::it::client::events";

// The named logger of a target. Loggers have no sink until one is installed, so by default
// nothing is recorded. Unknown names throw std::out_of_range.
spdlog::logger& target(std::string_view name);

// Adds a sink to every target and lets events at `level` and above through to it.
void install_sink(std::shared_ptr<spdlog::sinks::sink> sink, spdlog::level::level_enum level);

// Makes `sink` the only sink of every target (any earlier one, such as the QUORL_LOG console
// sink, is dropped) and lets events at `level` and above through to it.
void replace_sinks(std::shared_ptr<spdlog::sinks::sink> sink, spdlog::level::level_enum level);

// QUORL_LOG=trace|debug|info|warn|error sends every target's events to standard error: one line
// each, with the time, or, when standard error is the journal (JOURNAL_STREAM names it), with
// the event's syslog priority as a "<N>" prefix instead of the time.
void install_from_environment();

}  // namespace quorl::log

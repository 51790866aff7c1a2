/*
 * Turns TOML text into a range-checked NodeConfig and back, and loads the file that holds it or
 * creates it. On load the text is read on the blocking pool, parsed into a config, then parsed
 * again to warn about keys that have no effect. When the file is absent, the defaults are
 * formatted, written out and returned. The first bad field ends parsing with an exception, so a
 * caller gets either a complete config or an Error.
 */
#include "app/node_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <toml++/toml.h>

#include "app/output.h"
#include "util/error.h"
#include "util/file_io.h"
#include "util/home.h"
#include "util/runtime.h"

namespace quorl::app {

namespace {

// Both ends of 0..max are accepted: with the port's bound, 65535 passes while 65536 and -1 throw.
// A missing key, a wrong type and a value out of range each get their own message, checked in that
// order.
std::int64_t required_integer(const toml::table& table, std::string_view key, std::int64_t max) {
    const toml::node* node = table.get(key);
    if (node == nullptr) throw Error::system(fmt::format("missing field `{}`", key));
    // value<T>() would convert 7337.0 to 7337: only real integers are accepted.
    if (!node->is_integer()) {
        throw Error::system(fmt::format("invalid type for `{}`: expected an integer", key));
    }
    std::int64_t value = node->as_integer()->get();
    if (value < 0 || value > max) {
        throw Error::system(fmt::format("invalid value for `{}`: {} is out of range 0..{}", key,
                                        value, max));
    }
    return value;
}

// An optional key: `fallback` when absent, else checked as a required one.
std::uint64_t optional_integer(const toml::table& table, std::string_view key, std::uint64_t fallback,
                               std::uint64_t max) {
    if (table.get(key) == nullptr) return fallback;
    // `max` has to fit a signed 64-bit integer, since it is cast to one here. The result is never
    // negative, so the cast back to unsigned keeps its value.
    return static_cast<std::uint64_t>(required_integer(table, key, static_cast<std::int64_t>(max)));
}

// Must match the keys parse_node_config reads. A key read there but left out here would take
// effect and still be reported as ignored.
constexpr std::string_view kKnownKeys[] = {"port", "max_peers", "cert_dir", "retention_days", "max_storage_mb"};

}  // namespace

std::vector<std::string> unknown_node_config_keys(std::string_view toml_text) {
    std::vector<std::string> unknown;
    toml::table table;
    try {
        table = toml::parse(toml_text);
    } catch (const toml::parse_error&) {
        return unknown;  // parse_node_config reports it
    }
    // Only the top level is walked: a section such as [extra] is reported once as `extra`, and the
    // keys inside it are not listed.
    for (const auto& [key, value] : table) {
        if (std::find(std::begin(kKnownKeys), std::end(kKnownKeys), key.str()) == std::end(kKnownKeys)) {
            unknown.emplace_back(key.str());
        }
    }
    return unknown;
}

NodeConfig default_node_config() {
    // The two fields not named here take their member initialisers, 30 days and 2048 MB.
    return NodeConfig{kDefaultNodePort, kDefaultMaxPeers, expand_home("~/.quorl/certs")};
}

NodeConfig parse_node_config(std::string_view toml_text) {
    toml::table table;
    try {
        table = toml::parse(toml_text);
    } catch (const toml::parse_error& e) {
        const auto& where = e.source().begin;
        throw Error::system(fmt::format("TOML parse error at line {}, column {}: {}", where.line,
                                        where.column, e.description()));
    }
    NodeConfig config;
    // The bound passed below is the largest 16-bit value, so the narrowing cast cannot cut
    // anything off.
    config.port = static_cast<std::uint16_t>(
        required_integer(table, "port", std::numeric_limits<std::uint16_t>::max()));
    // Bounded here only by the integer type, so that a positive value that is too large reaches
    // the next check and its clearer message: 10000 passes, 10001 is reported as above the
    // ceiling.
    config.max_peers = static_cast<std::uint64_t>(required_integer(table, "max_peers", std::numeric_limits<std::int64_t>::max()));
    if (config.max_peers > kMaxPeersCeiling) {
        throw Error::system(fmt::format("invalid value for `max_peers`: {} is above the ceiling of {} peers",
                                        config.max_peers, kMaxPeersCeiling));
    }
    const toml::node* cert_dir = table.get("cert_dir");
    if (cert_dir == nullptr) throw Error::system("missing field `cert_dir`");
    if (!cert_dir->is_string()) {
        throw Error::system("invalid type for `cert_dir`: expected a string");
    }
    config.cert_dir = cert_dir->as_string()->get();
    config.retention_days = optional_integer(table, "retention_days", kDefaultRetentionDays, kMaxRetentionDays);
    config.max_storage_mb = optional_integer(table, "max_storage_mb", kDefaultMaxStorageMb, kMaxStorageMbLimit);
    return config;
}

std::string format_node_config(const NodeConfig& config) {
    // toml++'s table writer sorts keys; write the lines in order and let it quote the string.
    // Basic (double-quoted) strings only, as most TOML writers produce them.
    std::ostringstream cert_dir;
    // A table with one key leaves nothing to sort. The formatter emits the whole `cert_dir = ...`
    // line, which is why the format string below names no key for it.
    toml::table holder{{"cert_dir", config.cert_dir}};
    cert_dir << toml::toml_formatter(holder, toml::format_flags::none);
    return fmt::format("port = {}\nmax_peers = {}\n{}\n", config.port, config.max_peers,
                       cert_dir.str());
}

boost::asio::awaitable<NodeConfig> load_or_create_node_config(std::string path) {
    // Captures its own copy of the path, as `path` is needed again below. An absent file gives
    // nullopt, while an empty one gives an empty text, which then fails on the missing `port`
    // instead of being replaced by the defaults.
    auto load = [path]() -> std::optional<std::string> {
        if (!path_exists(path)) return std::nullopt;
        return read_file(path);
    };
    std::optional<std::string> text = co_await runtime::run_blocking(std::move(load));
    if (text) {
        // Parsed before the unknown keys are looked at, so a file with an error throws without
        // printing any warnings first.
        NodeConfig config = parse_node_config(*text);
        // A misspelt key would otherwise leave its default in force without a word.
        for (const auto& key : unknown_node_config_keys(*text)) say_error(kUnknownKeyWarning, path, key);
        co_return config;
    }

    NodeConfig config = default_node_config();
    auto store = [path, body = format_node_config(config)] { write_file(path, body); };
    co_await runtime::run_blocking(std::move(store));
    co_return config;
}

}  // namespace quorl::app

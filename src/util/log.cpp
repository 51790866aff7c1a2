/*
 * Keeps one spdlog logger per fixed target in a process-wide registry; each starts switched off
 * and without a sink. Installing or replacing a sink changes all loggers under one mutex, while
 * lookup takes no lock because the logger pointers stay the same after construction. Setup from
 * the environment chains two sinks: the outer one makes the message inert, the inner one formats
 * and writes it.
 */
#include "util/log.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>

#include "util/journal_sink.h"
#include "util/inert_text.h"
#include "util/journal_stream.h"

namespace quorl::log {

namespace {

// A target's position here is also its logger's index in the registry. A name missing from this
// list makes target() throw.
constexpr std::array kTargets = {kNetworkServer, kNetworkClient, kNetworkDiscovery, kTorServer,
                                 kTorClient,     kClientTui,     kClientEvents};

struct Registry {
    std::array<std::shared_ptr<spdlog::logger>, kTargets.size()> loggers;
    std::mutex install_mutex;

    Registry() {
        for (std::size_t i = 0; i < kTargets.size(); ++i) {
            loggers[i] = std::make_shared<spdlog::logger>(std::string(kTargets[i]));
            // The level off makes a log call stop at the level test; install_sink also reads it as
            // "nothing installed yet".
            loggers[i]->set_level(spdlog::level::off);
        }
    }
};

// Never destroyed, like the runtime: its I/O threads may still log while static objects are
// torn down at exit.
Registry& registry() {
    // Initialization of a local static is thread-safe, so threads may race to the first call.
    static auto* instance = new Registry();
    return *instance;
}

// Hands every event to `inner` with its message made inert and bounded: on standard error the
// messages, which carry node answers and peer text, reach the operator's terminal.
class InertSink final : public spdlog::sinks::sink {
public:
    explicit InertSink(std::shared_ptr<spdlog::sinks::sink> inner) : inner_(std::move(inner)) {}

    void log(const spdlog::details::log_msg& msg) override {
        // The copied event only points at these bytes, so this string must live until the inner
        // sink's log call returns. Level, time and logger name stay those of the original event.
        const std::string safe = inert_text(std::string_view(msg.payload.data(), msg.payload.size()));
        spdlog::details::log_msg copy = msg;
        copy.payload = spdlog::string_view_t(safe.data(), safe.size());
        inner_->log(copy);
    }
    void flush() override { inner_->flush(); }
    // Formatting happens in the inner sink, so patterns and formatters go straight to it.
    void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        inner_->set_formatter(std::move(formatter));
    }

private:
    std::shared_ptr<spdlog::sinks::sink> inner_;
};

}  // namespace

spdlog::logger& target(std::string_view name) {
    auto& reg = registry();
    for (std::size_t i = 0; i < kTargets.size(); ++i) {
        if (kTargets[i] == name) return *reg.loggers[i];
    }
    throw std::out_of_range("unknown log target");
}

void install_sink(std::shared_ptr<spdlog::sinks::sink> sink, spdlog::level::level_enum level) {
    auto& reg = registry();
    std::lock_guard lock(reg.install_mutex);
    for (auto& logger : reg.loggers) {
        logger->sinks().push_back(sink);
        // The level only moves towards more output: installing at warn and then at debug, or the
        // other way round, leaves the logger at debug. The sink's own level is not touched here,
        // so a sink that should take less must have it set by the caller.
        if (logger->level() == spdlog::level::off || level < logger->level()) {
            logger->set_level(level);
        }
    }
}

void replace_sinks(std::shared_ptr<spdlog::sinks::sink> sink, spdlog::level::level_enum level) {
    auto& reg = registry();
    std::lock_guard lock(reg.install_mutex);
    for (auto& logger : reg.loggers) {
        // Unlike install_sink, this sets the level outright, so it can also make a logger quieter.
        logger->sinks().assign(1, sink);
        logger->set_level(level);
    }
}

void install_from_environment() {
    const char* value = std::getenv("QUORL_LOG");
    if (value == nullptr || *value == '\0') return;
    auto level = spdlog::level::from_str(value);
    // from_str also gives off for a name it does not know, so a misspelt value installs nothing.
    if (level == spdlog::level::off) return;
    std::shared_ptr<spdlog::sinks::sink> sink;
    if (stderr_is_journal()) {
        // Under systemd: the journal takes each line's priority and adds the time itself.
        sink = std::make_shared<JournalSink>(stderr);
    } else {
        sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        sink->set_pattern("%Y-%m-%d %H:%M:%S.%e %l %n: %v");
    }
    sink->set_level(level);
    auto inert = std::make_shared<InertSink>(std::move(sink));
    // The logger tests the level of the outer sink, the one it holds; InertSink::log hands events
    // to the inner sink without a test of its own.
    inert->set_level(level);
    install_sink(std::move(inert), level);
}

}  // namespace quorl::log

#pragma once

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/log.h"

namespace quorl::testing {

struct CapturedEvent {
    spdlog::level::level_enum level;
    std::string message;
};

namespace detail {

struct CaptureRecords {
    std::mutex mutex;
    std::vector<CapturedEvent> events;
};

// One sink per target that stays installed for the rest of the process. Captures come and go
// by joining and leaving its listener list: spdlog's sink list may not change while other
// threads log, and a node's threads can still log after the test that captured them ends.
class CaptureTap : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit CaptureTap(spdlog::logger& logger) : logger_(logger) {}

    void join(const std::shared_ptr<CaptureRecords>& records) {
        std::lock_guard lock(listeners_mutex_);
        if (listeners_.empty()) {
            previous_level_ = logger_.level();
            logger_.set_level(spdlog::level::trace);
        }
        listeners_.push_back(records);
    }
    void leave(const std::shared_ptr<CaptureRecords>& records) {
        std::lock_guard lock(listeners_mutex_);
        listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), records), listeners_.end());
        if (listeners_.empty()) logger_.set_level(previous_level_);
    }

    // The tap of `name`, installed on first use; again if a test replaced the target's sinks.
    static std::shared_ptr<CaptureTap> of(std::string_view name) {
        static std::mutex taps_mutex;
        static auto* taps = new std::map<std::string, std::shared_ptr<CaptureTap>, std::less<>>;
        std::lock_guard lock(taps_mutex);
        auto& logger = log::target(name);
        auto [it, inserted] = taps->try_emplace(std::string(name));
        if (inserted) it->second = std::make_shared<CaptureTap>(logger);
        auto& sinks = logger.sinks();
        if (std::find(sinks.begin(), sinks.end(), it->second) == sinks.end()) sinks.push_back(it->second);
        return it->second;
    }

private:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::vector<std::shared_ptr<CaptureRecords>> listeners;
        {
            std::lock_guard lock(listeners_mutex_);
            listeners = listeners_;
        }
        for (auto& records : listeners) {
            std::lock_guard lock(records->mutex);
            records->events.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
        }
    }
    void flush_() override {}

    spdlog::logger& logger_;
    std::mutex listeners_mutex_;
    std::vector<std::shared_ptr<CaptureRecords>> listeners_;
    spdlog::level::level_enum previous_level_ = spdlog::level::off;
};

}  // namespace detail

// Records the events of one log target while it is alive.
class LogCapture {
public:
    explicit LogCapture(std::string_view target_name)
        : tap_(detail::CaptureTap::of(target_name)), records_(std::make_shared<detail::CaptureRecords>()) {
        tap_->join(records_);
    }
    ~LogCapture() { tap_->leave(records_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedEvent> events() const {
        std::lock_guard lock(records_->mutex);
        return records_->events;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (auto& e : events()) out.push_back(e.message);
        return out;
    }
    bool contains(spdlog::level::level_enum level, std::string_view message) const {
        for (auto& e : events()) {
            if (e.level == level && e.message == message) return true;
        }
        return false;
    }

private:
    std::shared_ptr<detail::CaptureTap> tap_;
    std::shared_ptr<detail::CaptureRecords> records_;
};

}  // namespace quorl::testing

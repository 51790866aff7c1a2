#pragma once

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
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

// Records the events of one log target while it is alive.
class LogCapture {
public:
    explicit LogCapture(std::string_view target_name)
        : logger_(log::target(target_name)), sink_(std::make_shared<Sink>()) {
        previous_level_ = logger_.level();
        logger_.sinks().push_back(sink_);
        logger_.set_level(spdlog::level::trace);
    }
    ~LogCapture() {
        auto& sinks = logger_.sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        logger_.set_level(previous_level_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedEvent> events() const {
        std::lock_guard lock(sink_->events_mutex);
        return sink_->events;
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
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        std::mutex events_mutex;
        std::vector<CapturedEvent> events;
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::lock_guard lock(events_mutex);
            events.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
        }
        void flush_() override {}
    };

    spdlog::logger& logger_;
    std::shared_ptr<Sink> sink_;
    spdlog::level::level_enum previous_level_;
};

}  // namespace quorl::testing

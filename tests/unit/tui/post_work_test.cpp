// What a post costs, as the status says it, and the hash rate it is computed from.
#include "tui/post_work.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <shared_mutex>
#include <string>
#include <thread>

#include "data/proof_of_work.h"

namespace quorl::tui {
namespace {

TEST(PostCost, SaysTheExpectedSearchTimeInUnitsThatReadWell) {
    struct Case {
        double rate;
        unsigned bits;
        const char* expected;
    };
    const Case cases[] = {
        {16'777'216.0 / 0.3, 24, "about 0.3 s at 24 bits"},
        {16'777'216.0 / 0.3, 26, "about 1.2 s at 26 bits"},  // two bits: four times as long
        {1024.0, 10, "about 1.0 s at 10 bits"},
        {1024.0, 14, "about 16 s at 14 bits"},
        {1024.0, 20, "about 17 min at 20 bits"},
        {1024.0, 30, "about 291 h at 30 bits"},
        {0.0, 24, "unknown cost at 24 bits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(describe_post_cost(c.rate, c.bits), c.expected);
    }
}

// The estimate measures on the pool and puts the cost into the resting status text, shown at
// once when the status is resting, and kept behind another text until a post ends.
TEST(PostCost, TheEstimateBecomesTheRestingStatus) {
    for (bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "status busy" : "status resting");
        auto status = std::make_shared<StatusText>();
        if (busy) status->set("Posting...");
        boost::asio::io_context io;
        auto guard = boost::asio::make_work_guard(io);
        spawn_post_cost_estimate(io.get_executor(), status);
        std::thread runner([&io] { io.run(); });
        auto resting = [&status] {
            std::shared_lock lock(status->mutex);
            return status->ready != "Ready";
        };
        for (int i = 0; i < 3000 && !resting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        guard.reset();
        runner.join();
        std::shared_lock lock(status->mutex);
        EXPECT_EQ(status->ready.rfind("Ready: a post costs about ", 0), 0u) << status->ready;
        EXPECT_NE(status->ready.find(" at " + std::to_string(data::pow_difficulty()) + " bits"), std::string::npos)
            << status->ready;
        EXPECT_EQ(status->text, busy ? "Posting..." : status->ready);
    }
}

}  // namespace
}  // namespace quorl::tui

#include "network/peers/link_chooser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/socket_address.h"

namespace quorl::network {
namespace {

using Endpoint = boost::asio::ip::tcp::endpoint;

std::vector<Endpoint> endpoints(const std::vector<std::string>& texts) {
    std::vector<Endpoint> out;
    for (const auto& t : texts) out.push_back(*parse_socket_address(t).endpoint);
    return out;
}

// One link per host, one per network group while another group has a candidate, and the
// running dials count against the target.
TEST(ChooseLinks, OneLinkPerHostAndGroupsSpreadFirst) {
    struct Case {
        const char* name;
        std::vector<std::string> candidates;
        std::vector<std::string> running;
        std::size_t wanted;
        std::vector<std::string> chosen;
    };
    const std::vector<Case> cases = {
        {"in order of preference", {"203.0.1.1:1", "198.51.1.1:1"}, {}, 2, {"203.0.1.1:1", "198.51.1.1:1"}},
        {"another port of a picked host is never taken",
         {"203.0.1.1:1", "203.0.1.1:2", "[::ffff:203.0.1.1]:3"}, {}, 3, {"203.0.1.1:1"}},
        {"another port of a running host is never taken", {"203.0.1.1:2", "198.51.1.1:1"}, {"203.0.1.1:1"}, 3,
         {"198.51.1.1:1"}},
        {"unused groups first, then a second link into a group",
         {"203.0.1.1:1", "203.0.2.2:1", "198.51.1.1:1"}, {}, 3, {"203.0.1.1:1", "198.51.1.1:1", "203.0.2.2:1"}},
        {"a running group is used again only when nothing else is left",
         {"203.0.2.2:1", "192.0.2.9:1"}, {"203.0.1.1:1"}, 2, {"192.0.2.9:1"}},
        {"the target is met by running dials", {"198.51.1.1:1"}, {"203.0.1.1:1", "192.0.2.1:1"}, 2, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_links(endpoints(c.candidates), endpoints(c.running), c.wanted), endpoints(c.chosen)) << c.name;
    }

    // A host on 500 ports ahead of an honest one still gets one link of two.
    std::vector<std::string> flood;
    for (int port = 1000; port < 1500; ++port) flood.push_back("127.9.0.1:" + std::to_string(port));
    flood.push_back("127.10.0.1:1");
    EXPECT_EQ(choose_links(endpoints(flood), {}, 2), endpoints({"127.9.0.1:1000", "127.10.0.1:1"}));
}

}  // namespace
}  // namespace quorl::network

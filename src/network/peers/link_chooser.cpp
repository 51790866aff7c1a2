/*
 * Fills the free outgoing slots from a preference-ordered list in two walks that share the sets of
 * used hosts and groups, so a pick constrains later candidates just as a running link does.
 */
#include "network/peers/link_chooser.h"

#include <set>
#include <string>

#include "network/peers/network_group.h"

namespace quorl::network {

namespace ip = boost::asio::ip;

std::vector<ip::tcp::endpoint> choose_links(const std::vector<ip::tcp::endpoint>& candidates,
                                            const std::vector<ip::tcp::endpoint>& running, std::size_t wanted) {
    std::set<ip::address> hosts;
    std::set<std::string> groups;
    for (const auto& r : running) {
        hosts.insert(unmapped_address(r.address()));
        groups.insert(network_group(r.address()));
    }
    std::vector<ip::tcp::endpoint> picks;
    // Unsigned subtraction would wrap when more links run than are wanted; 8 wanted with 10
    // running gives 0, and nothing is picked.
    const std::size_t room = wanted > running.size() ? wanted - running.size() : 0;
    // First pass: unused groups only; second pass: any group, still one link per host.
    for (const bool any_group : {false, true}) {
        for (const auto& c : candidates) {
            if (picks.size() >= room) return picks;
            // On the second walk this also skips what the first one picked.
            if (hosts.count(unmapped_address(c.address())) != 0) continue;
            if (!any_group && groups.count(network_group(c.address())) != 0) continue;
            hosts.insert(unmapped_address(c.address()));
            groups.insert(network_group(c.address()));
            picks.push_back(c);
        }
    }
    return picks;
}

}  // namespace quorl::network

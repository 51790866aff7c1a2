/*
 * Cuts a seed list into consecutive inventory messages that all carry the same batch size; an
 * empty list gives no message.
 */
#include "network/sync/sync_inventory.h"

#include <algorithm>

namespace quorl::network {

std::vector<wire::SyncInventory> inventory_messages(const std::vector<data::Bytes32>& seeds,
                                                    std::uint32_t batch_size) {
    std::vector<wire::SyncInventory> out;
    for (std::size_t start = 0; start < seeds.size(); start += kMaxSeedsPerInventory) {
        // The last slice may be short: 150 seeds become messages of 64, 64 and 22.
        std::size_t end = std::min(seeds.size(), start + kMaxSeedsPerInventory);
        out.push_back(wire::SyncInventory{
            std::vector<data::Bytes32>(seeds.begin() + static_cast<std::ptrdiff_t>(start),
                                       seeds.begin() + static_cast<std::ptrdiff_t>(end)),
            batch_size});
    }
    return out;
}

}  // namespace quorl::network

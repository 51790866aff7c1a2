#pragma once

#include <cstdint>
#include <vector>

#include "data/bytes.h"
#include "network/wire/wire_message.h"

namespace quorl::network {

// Seeds per SyncInventory frame: at up to 130 bytes a seed, 64 stay well under the frame limit.
inline constexpr std::size_t kMaxSeedsPerInventory = 64;

// The SyncInventory messages that offer `seeds` (in order), each under the frame limit.
std::vector<wire::SyncInventory> inventory_messages(const std::vector<data::Bytes32>& seeds,
                                                    std::uint32_t batch_size);

}  // namespace quorl::network

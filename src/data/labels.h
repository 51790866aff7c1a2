#pragma once

namespace quorl::data {

// Fixed ASCII labels hashed in front of data. Every component of the network uses these exact
// bytes (without a terminating zero); changing one forks the network.
inline constexpr char kPacketSeedLabel[] = "quorl_packet_seed_v1";         // 20 bytes
inline constexpr char kProofOfWorkLabel[] = "quorl_pow";                   // 9 bytes
inline constexpr char kChainValidationLabel[] = "quorl_chain_validation";  // 22 bytes
inline constexpr char kMessageIdLabel[] = "quorl_message_id";              // 16 bytes
inline constexpr char kPublicTag[] = "public";                             // 6 bytes

static_assert(sizeof(kPacketSeedLabel) - 1 == 20);
static_assert(sizeof(kProofOfWorkLabel) - 1 == 9);
static_assert(sizeof(kChainValidationLabel) - 1 == 22);
static_assert(sizeof(kMessageIdLabel) - 1 == 16);
static_assert(sizeof(kPublicTag) - 1 == 6);

}  // namespace quorl::data

/*
 * Provides the permutation at the heart of SHA3-256, written once for both single and parallel
 * hashing. The caller places the input in the 25 lanes and reads the digest from them; padding and
 * block handling are not done here. With a vector type, each element position carries its own
 * candidate, and since all the operators work element by element, candidates never mix.
 */
#pragma once

#include <cstdint>

namespace quorl::data::pow {

// One constant per round, in round order, XORed into lane 0 only. They make the rounds differ from
// each other; a single changed bit gives different hashes from standard SHA3-256.
inline constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL,
    0x8000000080008000ULL, 0x000000000000808BULL, 0x0000000080000001ULL,
    0x8000000080008081ULL, 0x8000000000008009ULL, 0x000000000000008AULL,
    0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL,
    0x8000000000008003ULL, 0x8000000000008002ULL, 0x8000000000000080ULL,
    0x000000000000800AULL, 0x800000008000000AULL, 0x8000000080008081ULL,
    0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Keccak-f[1600] on lanes of type V: std::uint64_t for one lane, or a GCC/clang vector of
// std::uint64_t for several candidates at once. Only plain operators are used, so the caller's
// target attribute decides the instructions; always_inline keeps the vector type out of any call
// boundary compiled without that target. The 25 lanes live in named locals so the compiler keeps
// them in registers; theta, rho, pi, chi and iota are fused per round.
template <class V>
[[gnu::always_inline]] inline void keccak_f1600(V (&state)[25]) {
    // Lane x + 5 * y holds column x of row y, so a0 to a4 are the first row and a0, a5, a10, a15,
    // a20 the first column.
    V a0 = state[0];
    V a1 = state[1];
    V a2 = state[2];
    V a3 = state[3];
    V a4 = state[4];
    V a5 = state[5];
    V a6 = state[6];
    V a7 = state[7];
    V a8 = state[8];
    V a9 = state[9];
    V a10 = state[10];
    V a11 = state[11];
    V a12 = state[12];
    V a13 = state[13];
    V a14 = state[14];
    V a15 = state[15];
    V a16 = state[16];
    V a17 = state[17];
    V a18 = state[18];
    V a19 = state[19];
    V a20 = state[20];
    V a21 = state[21];
    V a22 = state[22];
    V a23 = state[23];
    V a24 = state[24];
    for (int round = 0; round < 24; ++round) {
        // Theta starts here: each c is the parity of one column, taken from the lanes as the
        // previous round left them.
        const V c0 = a0 ^ a5 ^ a10 ^ a15 ^ a20;
        const V c1 = a1 ^ a6 ^ a11 ^ a16 ^ a21;
        const V c2 = a2 ^ a7 ^ a12 ^ a17 ^ a22;
        const V c3 = a3 ^ a8 ^ a13 ^ a18 ^ a23;
        const V c4 = a4 ^ a9 ^ a14 ^ a19 ^ a24;
        // Each d joins the parity of the column before with that of the column after, rotated left
        // by one; column numbers wrap, hence c4 in d0. The shift pair is the rotation:
        // 0x8000000000000001 becomes 3.
        const V d0 = c4 ^ ((c1 << 1) | (c1 >> 63));
        const V d1 = c0 ^ ((c2 << 1) | (c2 >> 63));
        const V d2 = c1 ^ ((c3 << 1) | (c3 >> 63));
        const V d3 = c2 ^ ((c4 << 1) | (c4 >> 63));
        const V d4 = c3 ^ ((c0 << 1) | (c0 >> 63));
        // Rho and pi in one step: the number of each b is the lane's new place, the a beside it
        // the old one. Lane 6, for instance, is rotated by 44 and lands in place 1. The two shifts
        // of a pair must add up to 64. Lane 0 stays in place unrotated, and writing it as a pair
        // would need an undefined shift by 64.
        const V b0 = a0 ^ d0;
        const V t1 = a6 ^ d1;
        const V b1 = (t1 << 44) | (t1 >> 20);
        const V t2 = a12 ^ d2;
        const V b2 = (t2 << 43) | (t2 >> 21);
        const V t3 = a18 ^ d3;
        const V b3 = (t3 << 21) | (t3 >> 43);
        const V t4 = a24 ^ d4;
        const V b4 = (t4 << 14) | (t4 >> 50);
        const V t5 = a3 ^ d3;
        const V b5 = (t5 << 28) | (t5 >> 36);
        const V t6 = a9 ^ d4;
        const V b6 = (t6 << 20) | (t6 >> 44);
        const V t7 = a10 ^ d0;
        const V b7 = (t7 << 3) | (t7 >> 61);
        const V t8 = a16 ^ d1;
        const V b8 = (t8 << 45) | (t8 >> 19);
        const V t9 = a22 ^ d2;
        const V b9 = (t9 << 61) | (t9 >> 3);
        const V t10 = a1 ^ d1;
        const V b10 = (t10 << 1) | (t10 >> 63);
        const V t11 = a7 ^ d2;
        const V b11 = (t11 << 6) | (t11 >> 58);
        const V t12 = a13 ^ d3;
        const V b12 = (t12 << 25) | (t12 >> 39);
        const V t13 = a19 ^ d4;
        const V b13 = (t13 << 8) | (t13 >> 56);
        const V t14 = a20 ^ d0;
        const V b14 = (t14 << 18) | (t14 >> 46);
        const V t15 = a4 ^ d4;
        const V b15 = (t15 << 27) | (t15 >> 37);
        const V t16 = a5 ^ d0;
        const V b16 = (t16 << 36) | (t16 >> 28);
        const V t17 = a11 ^ d1;
        const V b17 = (t17 << 10) | (t17 >> 54);
        const V t18 = a17 ^ d2;
        const V b18 = (t18 << 15) | (t18 >> 49);
        const V t19 = a23 ^ d3;
        const V b19 = (t19 << 56) | (t19 >> 8);
        const V t20 = a2 ^ d2;
        const V b20 = (t20 << 62) | (t20 >> 2);
        const V t21 = a8 ^ d3;
        const V b21 = (t21 << 55) | (t21 >> 9);
        const V t22 = a14 ^ d4;
        const V b22 = (t22 << 39) | (t22 >> 25);
        const V t23 = a15 ^ d0;
        const V b23 = (t23 << 41) | (t23 >> 23);
        const V t24 = a21 ^ d1;
        const V b24 = (t24 << 2) | (t24 >> 62);
        // Chi mixes each row of five with its next two neighbours, wrapping at the end, so a3 uses
        // b4 and b0. It reads only b values, which is why the a lanes can be overwritten in
        // sequence. Iota is the constant on this first line; with a vector type it is applied to
        // every candidate alike.
        a0 = b0 ^ (~b1 & b2) ^ kRoundConstants[round];
        a1 = b1 ^ (~b2 & b3);
        a2 = b2 ^ (~b3 & b4);
        a3 = b3 ^ (~b4 & b0);
        a4 = b4 ^ (~b0 & b1);
        a5 = b5 ^ (~b6 & b7);
        a6 = b6 ^ (~b7 & b8);
        a7 = b7 ^ (~b8 & b9);
        a8 = b8 ^ (~b9 & b5);
        a9 = b9 ^ (~b5 & b6);
        a10 = b10 ^ (~b11 & b12);
        a11 = b11 ^ (~b12 & b13);
        a12 = b12 ^ (~b13 & b14);
        a13 = b13 ^ (~b14 & b10);
        a14 = b14 ^ (~b10 & b11);
        a15 = b15 ^ (~b16 & b17);
        a16 = b16 ^ (~b17 & b18);
        a17 = b17 ^ (~b18 & b19);
        a18 = b18 ^ (~b19 & b15);
        a19 = b19 ^ (~b15 & b16);
        a20 = b20 ^ (~b21 & b22);
        a21 = b21 ^ (~b22 & b23);
        a22 = b22 ^ (~b23 & b24);
        a23 = b23 ^ (~b24 & b20);
        a24 = b24 ^ (~b20 & b21);
    }
    // The result replaces the input in the same lane order, so the state can go straight into
    // another call.
    state[0] = a0;
    state[1] = a1;
    state[2] = a2;
    state[3] = a3;
    state[4] = a4;
    state[5] = a5;
    state[6] = a6;
    state[7] = a7;
    state[8] = a8;
    state[9] = a9;
    state[10] = a10;
    state[11] = a11;
    state[12] = a12;
    state[13] = a13;
    state[14] = a14;
    state[15] = a15;
    state[16] = a16;
    state[17] = a17;
    state[18] = a18;
    state[19] = a19;
    state[20] = a20;
    state[21] = a21;
    state[22] = a22;
    state[23] = a23;
    state[24] = a24;
}

}  // namespace quorl::data::pow

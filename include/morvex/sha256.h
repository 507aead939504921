#pragma once

#include <cstdint>

namespace morvex {

struct sha256_ctx {
    std::uint32_t count_lo;  // bytes absorbed, low half
    std::uint32_t count_hi;  // bytes absorbed, high half
    std::uint32_t state[8];
    std::uint8_t block[64];  // the first count_lo % 64 bytes are pending input
};

inline constexpr unsigned sha256_digest_size = 32;

extern const std::uint8_t sha256_padding[64];

void sha256_init(sha256_ctx& ctx);
// Compresses the 64 bytes at `data` (any alignment) into ctx.state, with the
// fastest of the builds below that this CPU can run.
void sha256_transform(sha256_ctx& ctx, const std::uint8_t* data);

// The same compression built for each instruction set: any x86-64 (or the
// build's own target elsewhere), and x86-64-v3, which only a CPU for which
// sha256_host_has_x86_64_v3() is true may run.
void sha256_transform_baseline(sha256_ctx& ctx, const std::uint8_t* data);
#if defined(__x86_64__)
void sha256_transform_x86_64_v3(sha256_ctx& ctx, const std::uint8_t* data);
#endif
bool sha256_host_has_x86_64_v3();
void sha256_update(sha256_ctx& ctx, const std::uint8_t* data, std::uint32_t length);
void sha256_update_nonempty(sha256_ctx& ctx, const std::uint8_t* data, std::uint32_t length);
void sha256_final(sha256_ctx& ctx, std::uint8_t* digest);

}  // namespace morvex

#include "morvex/sha256.h"

#include <cstring>

// Test builds compile this file a second time with a counter here, to see
// how many blocks each call compresses; release code has no hook at all.
#ifdef MORVEX_SHA256_COUNT_TRANSFORMS
namespace morvex_test_hooks {
extern unsigned long sha256_transform_calls;
}
#define MORVEX_COUNT_TRANSFORM() (++morvex_test_hooks::sha256_transform_calls)
#else
#define MORVEX_COUNT_TRANSFORM() ((void)0)
#endif

namespace morvex {

const std::uint8_t sha256_padding[64] = {0x80};

namespace {

// Byte loads build the word with shifts, so the data may lie at any address.
inline std::uint32_t load_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

inline void store_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

inline std::uint32_t rotr(std::uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

// Count carry: the 64-bit byte count lives in two 32-bit halves.
inline void add_to_count(sha256_ctx& ctx, std::uint32_t length) {
    ctx.count_lo += length;
    if (ctx.count_lo < length) ++ctx.count_hi;
}

}  // namespace

void sha256_init(sha256_ctx& ctx) {
    ctx.count_lo = 0;
    ctx.count_hi = 0;
    ctx.state[0] = 0x6a09e667;
    ctx.state[1] = 0xbb67ae85;
    ctx.state[2] = 0x3c6ef372;
    ctx.state[3] = 0xa54ff53a;
    ctx.state[4] = 0x510e527f;
    ctx.state[5] = 0x9b05688c;
    ctx.state[6] = 0x1f83d9ab;
    ctx.state[7] = 0x5be0cd19;
}

// Ch and Maj in reduced forms (same truth tables, fewer operations). In this
// Maj, x ^ y of one round is y ^ z of the next, so the compiler computes it once.
#define S0(x) (rotr((x), 2) ^ rotr((x), 13) ^ rotr((x), 22))
#define S1(x) (rotr((x), 6) ^ rotr((x), 11) ^ rotr((x), 25))
#define s0(x) (rotr((x), 7) ^ rotr((x), 18) ^ ((x) >> 3))
#define s1(x) (rotr((x), 17) ^ rotr((x), 19) ^ ((x) >> 10))
#define CH(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MAJ(x, y, z) ((((x) ^ (y)) & ((y) ^ (z))) ^ (y))

// W(t) for t >= 16 replaces W(t-16) in the 16-word window.
#define SCHED(t) (w[(t)&15] += s1(w[((t)-2) & 15]) + w[((t)-7) & 15] + s0(w[((t)-15) & 15]))

// One round; the roles of a..h rotate through the arguments instead of the
// eight words being shuffled, so only d and h are written. h takes T1 first
// (K + W are known early, off the e chain), then d += T1 and h += T2.
#define ROUND(a, b, c, d, e, f, g, h, k, wt)     \
    do {                                         \
        (h) += (k) + (wt) + CH(e, f, g) + S1(e); \
        (d) += (h);                              \
        (h) += S0(a) + MAJ(a, b, c);             \
    } while (0)

#define R0(a, b, c, d, e, f, g, h, t, k) ROUND(a, b, c, d, e, f, g, h, k, w[t])
#define R1(a, b, c, d, e, f, g, h, t, k) ROUND(a, b, c, d, e, f, g, h, k, SCHED(t))

// The one compression body; each entry point below builds its own copy of it
// for its own instruction set, so it must always be inlined.
namespace {
[[gnu::always_inline]] inline void compress(std::uint32_t (&state)[8], const std::uint8_t* data) {
    std::uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);

    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];

    R0(a, b, c, d, e, f, g, h, 0, 0x428a2f98);
    R0(h, a, b, c, d, e, f, g, 1, 0x71374491);
    R0(g, h, a, b, c, d, e, f, 2, 0xb5c0fbcf);
    R0(f, g, h, a, b, c, d, e, 3, 0xe9b5dba5);
    R0(e, f, g, h, a, b, c, d, 4, 0x3956c25b);
    R0(d, e, f, g, h, a, b, c, 5, 0x59f111f1);
    R0(c, d, e, f, g, h, a, b, 6, 0x923f82a4);
    R0(b, c, d, e, f, g, h, a, 7, 0xab1c5ed5);
    R0(a, b, c, d, e, f, g, h, 8, 0xd807aa98);
    R0(h, a, b, c, d, e, f, g, 9, 0x12835b01);
    R0(g, h, a, b, c, d, e, f, 10, 0x243185be);
    R0(f, g, h, a, b, c, d, e, 11, 0x550c7dc3);
    R0(e, f, g, h, a, b, c, d, 12, 0x72be5d74);
    R0(d, e, f, g, h, a, b, c, 13, 0x80deb1fe);
    R0(c, d, e, f, g, h, a, b, 14, 0x9bdc06a7);
    R0(b, c, d, e, f, g, h, a, 15, 0xc19bf174);

    R1(a, b, c, d, e, f, g, h, 16, 0xe49b69c1);
    R1(h, a, b, c, d, e, f, g, 17, 0xefbe4786);
    R1(g, h, a, b, c, d, e, f, 18, 0x0fc19dc6);
    R1(f, g, h, a, b, c, d, e, 19, 0x240ca1cc);
    R1(e, f, g, h, a, b, c, d, 20, 0x2de92c6f);
    R1(d, e, f, g, h, a, b, c, 21, 0x4a7484aa);
    R1(c, d, e, f, g, h, a, b, 22, 0x5cb0a9dc);
    R1(b, c, d, e, f, g, h, a, 23, 0x76f988da);
    R1(a, b, c, d, e, f, g, h, 24, 0x983e5152);
    R1(h, a, b, c, d, e, f, g, 25, 0xa831c66d);
    R1(g, h, a, b, c, d, e, f, 26, 0xb00327c8);
    R1(f, g, h, a, b, c, d, e, 27, 0xbf597fc7);
    R1(e, f, g, h, a, b, c, d, 28, 0xc6e00bf3);
    R1(d, e, f, g, h, a, b, c, 29, 0xd5a79147);
    R1(c, d, e, f, g, h, a, b, 30, 0x06ca6351);
    R1(b, c, d, e, f, g, h, a, 31, 0x14292967);

    R1(a, b, c, d, e, f, g, h, 32, 0x27b70a85);
    R1(h, a, b, c, d, e, f, g, 33, 0x2e1b2138);
    R1(g, h, a, b, c, d, e, f, 34, 0x4d2c6dfc);
    R1(f, g, h, a, b, c, d, e, 35, 0x53380d13);
    R1(e, f, g, h, a, b, c, d, 36, 0x650a7354);
    R1(d, e, f, g, h, a, b, c, 37, 0x766a0abb);
    R1(c, d, e, f, g, h, a, b, 38, 0x81c2c92e);
    R1(b, c, d, e, f, g, h, a, 39, 0x92722c85);
    R1(a, b, c, d, e, f, g, h, 40, 0xa2bfe8a1);
    R1(h, a, b, c, d, e, f, g, 41, 0xa81a664b);
    R1(g, h, a, b, c, d, e, f, 42, 0xc24b8b70);
    R1(f, g, h, a, b, c, d, e, 43, 0xc76c51a3);
    R1(e, f, g, h, a, b, c, d, 44, 0xd192e819);
    R1(d, e, f, g, h, a, b, c, 45, 0xd6990624);
    R1(c, d, e, f, g, h, a, b, 46, 0xf40e3585);
    R1(b, c, d, e, f, g, h, a, 47, 0x106aa070);

    R1(a, b, c, d, e, f, g, h, 48, 0x19a4c116);
    R1(h, a, b, c, d, e, f, g, 49, 0x1e376c08);
    R1(g, h, a, b, c, d, e, f, 50, 0x2748774c);
    R1(f, g, h, a, b, c, d, e, 51, 0x34b0bcb5);
    R1(e, f, g, h, a, b, c, d, 52, 0x391c0cb3);
    R1(d, e, f, g, h, a, b, c, 53, 0x4ed8aa4a);
    R1(c, d, e, f, g, h, a, b, 54, 0x5b9cca4f);
    R1(b, c, d, e, f, g, h, a, 55, 0x682e6ff3);
    R1(a, b, c, d, e, f, g, h, 56, 0x748f82ee);
    R1(h, a, b, c, d, e, f, g, 57, 0x78a5636f);
    R1(g, h, a, b, c, d, e, f, 58, 0x84c87814);
    R1(f, g, h, a, b, c, d, e, 59, 0x8cc70208);
    R1(e, f, g, h, a, b, c, d, 60, 0x90befffa);
    R1(d, e, f, g, h, a, b, c, 61, 0xa4506ceb);
    R1(c, d, e, f, g, h, a, b, 62, 0xbef9a3f7);
    R1(b, c, d, e, f, g, h, a, 63, 0xc67178f2);

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}
}  // namespace

#undef R1
#undef R0
#undef ROUND
#undef SCHED
#undef MAJ
#undef CH
#undef s1
#undef s0
#undef S1
#undef S0

void sha256_transform_baseline(sha256_ctx& ctx, const std::uint8_t* data) {
    compress(ctx.state, data);
}

#if defined(__x86_64__)

// Only the x86-64-v3 features that sha256_host_has_x86_64_v3 can check by name
// in both compilers. The gain is BMI2's rorx: a rotation into another register
// that leaves the flags alone. movbe, lzcnt and f16c are left out; this code
// has no use for them and clang cannot ask the CPU about them.
[[gnu::target("sse3,ssse3,sse4.1,sse4.2,popcnt,avx,avx2,bmi,bmi2,fma")]] void sha256_transform_x86_64_v3(
    sha256_ctx& ctx, const std::uint8_t* data) {
    compress(ctx.state, data);
}

bool sha256_host_has_x86_64_v3() {
    // The CPU model is filled in by a start-up constructor; hashing from
    // another constructor may come first.
    __builtin_cpu_init();
    // "avx" also means the OS saves the AVX registers.
    return __builtin_cpu_supports("sse3") && __builtin_cpu_supports("ssse3") &&
           __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("sse4.2") &&
           __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("avx") &&
           __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
           __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("fma");
}

#else

bool sha256_host_has_x86_64_v3() {
    return false;
}

#endif

void sha256_transform(sha256_ctx& ctx, const std::uint8_t* data) {
    MORVEX_COUNT_TRANSFORM();
#if defined(__x86_64__)
    // Asked once; a plain branch, because ifunc resolvers run before the
    // sanitizer and fuzzer runtimes are set up.
    static const bool use_v3 = sha256_host_has_x86_64_v3();
    if (use_v3) {
        sha256_transform_x86_64_v3(ctx, data);
        return;
    }
#endif
    sha256_transform_baseline(ctx, data);
}

void sha256_update(sha256_ctx& ctx, const std::uint8_t* data, std::uint32_t length) {
    std::uint32_t fill = ctx.count_lo & 63;
    add_to_count(ctx, length);

    if (fill != 0 && length >= 64 - fill) {
        std::uint32_t take = 64 - fill;
        std::memcpy(ctx.block + fill, data, take);
        sha256_transform(ctx, ctx.block);
        data += take;
        length -= take;
        fill = 0;
    }
    // Whole blocks straight from the caller's memory: no copy in between.
    while (length >= 64) {
        sha256_transform(ctx, data);
        data += 64;
        length -= 64;
    }
    if (length != 0) std::memcpy(ctx.block + fill, data, length);
}

void sha256_update_nonempty(sha256_ctx& ctx, const std::uint8_t* data, std::uint32_t length) {
    if (length == 0) return;
    sha256_update(ctx, data, length);
}

void sha256_final(sha256_ctx& ctx, std::uint8_t* digest) {
    // Bit length from the count before padding, modulo 2^64.
    std::uint8_t length_field[8];
    store_be32(length_field, (ctx.count_hi << 3) | (ctx.count_lo >> 29));
    store_be32(length_field + 4, ctx.count_lo << 3);

    std::uint32_t fill = ctx.count_lo & 63;
    std::uint32_t pad = fill <= 55 ? 56 - fill : 120 - fill;
    sha256_update(ctx, sha256_padding, pad);
    sha256_update(ctx, length_field, 8);

    for (int i = 0; i < 8; ++i) store_be32(digest + 4 * i, ctx.state[i]);
}

}  // namespace morvex

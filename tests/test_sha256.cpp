// The hash is checked against OpenSSL's libcrypto, an independent implementation.
// Its one-block compression is a deprecated call in OpenSSL 3; the tests use it
// as an oracle for single blocks under an arbitrary state.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "morvex/sha256.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

// This test program carries its own build of the hash with a counter on the
// compression, so that the number of blocks each call compresses can be checked.
namespace morvex_test_hooks {
// Tests set this to zero before the calls they measure and read it afterwards.
unsigned long sha256_transform_calls = 0;
}

namespace {

using morvex::sha256_ctx;
using Bytes = std::vector<std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;

unsigned long& transform_calls = morvex_test_hooks::sha256_transform_calls;

Bytes bytes_of(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// The seed is mixed into the start state, then a 32-bit linear congruential step, wrapping modulo
// 2^32, gives each byte from bits 23 to 30. The same n and seed always give the same bytes.
Bytes pattern(std::size_t n, unsigned seed = 1) {
    Bytes b(n);
    std::uint32_t x = seed * 2654435761u + 12345u;
    for (auto& v : b) {
        x = x * 1103515245u + 12345u;
        v = static_cast<std::uint8_t>(x >> 23);
    }
    return b;
}

// A failed EXPECT is recorded, but the digest is returned anyway so the caller's comparison still
// runs.
Digest openssl_sha256(const std::uint8_t* data, std::size_t n) {
    Digest d{};
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(data, n, d.data(), &len, EVP_sha256(), nullptr), 1);
    EXPECT_EQ(len, 32u);
    return d;
}

Digest openssl_sha256(const Bytes& b) {
    return openssl_sha256(b.data(), b.size());
}

// OpenSSL's compression of one block under the given state.
std::array<std::uint32_t, 8> openssl_compress(const std::uint32_t (&state)[8], const std::uint8_t* block) {
    SHA256_CTX c{};
    for (int i = 0; i < 8; ++i) c.h[i] = state[i];
    SHA256_Transform(&c, block);
    std::array<std::uint32_t, 8> out{};
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = c.h[i];
    return out;
}

// Copied into an std::array so that EXPECT_EQ compares all eight words and prints them on failure.
std::array<std::uint32_t, 8> state_of(const sha256_ctx& ctx) {
    std::array<std::uint32_t, 8> s{};
    std::memcpy(s.data(), ctx.state, sizeof ctx.state);
    return s;
}

// The digest is the final state, big-endian word by word.
Digest digest_of(const std::uint32_t (&state)[8]) {
    // For example, state word 0xba7816bf becomes the bytes ba 78 16 bf.
    Digest d{};
    for (int i = 0; i < 8; ++i)
        for (int k = 0; k < 4; ++k)
            d[static_cast<std::size_t>(4 * i + k)] = static_cast<std::uint8_t>(state[i] >> (24 - 8 * k));
    return d;
}

// Digests are compared as hex strings so that a failure prints readable values.
std::string hex(const Digest& d) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (auto v : d) {
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

enum class Feed { one_call, two_parts, byte_by_byte };

const char* feed_name(Feed f) {
    switch (f) {
        case Feed::one_call:
            return "one call";
        case Feed::two_parts:
            return "two parts";
        case Feed::byte_by_byte:
            return "byte by byte";
    }
    return "?";
}

Digest morvex_sha256(const Bytes& msg, Feed feed) {
    sha256_ctx ctx;
    // Filling the context with 0xA5 first means a field that init leaves unset shows up as a wrong
    // digest rather than being zero by luck.
    std::memset(&ctx, 0xA5, sizeof ctx);
    morvex::sha256_init(ctx);
    const auto n = static_cast<std::uint32_t>(msg.size());
    switch (feed) {
        case Feed::one_call:
            morvex::sha256_update(ctx, msg.data(), n);
            break;
        case Feed::two_parts: {
            // The first part is n/3 + 1 bytes, but never more than n: n = 0 gives cut 0, n = 1
            // gives 1, and n = 3 gives 2. The second part takes the rest, which may be empty.
            const std::uint32_t cut = n / 3 + 1 < n ? n / 3 + 1 : n;
            morvex::sha256_update(ctx, msg.data(), cut);
            morvex::sha256_update(ctx, msg.data() + cut, n - cut);
            break;
        }
        case Feed::byte_by_byte:
            for (std::uint32_t i = 0; i < n; ++i) morvex::sha256_update(ctx, msg.data() + i, 1);
            break;
    }
    Digest d{};
    morvex::sha256_final(ctx, d.data());
    return d;
}

constexpr Feed all_feeds[] = {Feed::one_call, Feed::two_parts, Feed::byte_by_byte};

// --- the compression ---------------------------------------------------------

// A message of at most 55 bytes padded into a single final block.
std::array<std::uint8_t, 64> padded_block(std::string_view msg) {
    // There is room for the 0x80 byte and the 8-byte length only when the message has at most 55
    // bytes. For "abc", the length is 24 bits, so b[63] = 0x18.
    std::array<std::uint8_t, 64> b{};
    std::memcpy(b.data(), msg.data(), msg.size());
    b[msg.size()] = 0x80;
    const std::uint64_t bits = std::uint64_t{msg.size()} * 8;
    for (int i = 0; i < 8; ++i)
        b[static_cast<std::size_t>(56 + i)] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    return b;
}

// The final block(s) for a message of `total` bytes whose last `pending`
// bytes are still in the block, built from the 64-bit total directly.
Bytes expected_final_blocks(std::uint64_t total, const std::uint8_t* pending_bytes) {
    const std::size_t pending = static_cast<std::size_t>(total % 64);
    // With 56 or more bytes pending, the 0x80 and the 8-byte length no longer fit, so two blocks
    // are built. For 60 pending bytes, 0x80 goes at 60 and the length at bytes 120 to 127.
    Bytes out(pending < 56 ? 64 : 128, 0);
    std::memcpy(out.data(), pending_bytes, pending);
    out[pending] = 0x80;
    const std::uint64_t bits = total * 8;  // modulo 2^64
    for (int k = 0; k < 8; ++k)
        out[out.size() - 8 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(bits >> (56 - 8 * k));
    return out;
}

// Each build of the compression, and sha256_transform, which picks one of them.
enum class Variant { selected, baseline, x86_64_v3 };

std::string variant_name(const testing::TestParamInfo<Variant>& info) {
    switch (info.param) {
        case Variant::selected:
            return "selected";
        case Variant::baseline:
            return "baseline";
        case Variant::x86_64_v3:
            return "x86_64_v3";
    }
    return "unknown";
}

// Calls the chosen build directly, so each build can be tested on its own.
void compress(Variant v, sha256_ctx& ctx, const std::uint8_t* block) {
    switch (v) {
        case Variant::selected:
            morvex::sha256_transform(ctx, block);
            return;
        case Variant::baseline:
            morvex::sha256_transform_baseline(ctx, block);
            return;
        case Variant::x86_64_v3:
#if defined(__x86_64__)
            morvex::sha256_transform_x86_64_v3(ctx, block);
            return;
#else
            // This FAIL is reached only where no x86-64-v3 build exists. SetUp already skips that
            // parameter there, so it is not reached in a normal run.
            break;
#endif
    }
    FAIL() << "no build " << static_cast<int>(v) << " here";
}

// A build the CPU cannot run is reported as skipped, never as passed.
struct Sha256Compression : testing::TestWithParam<Variant> {
    void SetUp() override {
        // Only the x86_64_v3 parameter can be skipped; the selected and baseline builds always
        // run.
        if (GetParam() != Variant::x86_64_v3) return;
#if defined(__x86_64__)
        if (!morvex::sha256_host_has_x86_64_v3())
            GTEST_SKIP() << "this CPU lacks x86-64-v3 features; the baseline build is tested alone";
#else
        GTEST_SKIP() << "there is no x86-64-v3 build on this architecture";
#endif
    }
};

// Each TEST_P below runs once per build, named by variant_name.
INSTANTIATE_TEST_SUITE_P(Builds, Sha256Compression,
                         testing::Values(Variant::selected, Variant::baseline, Variant::x86_64_v3),
                         variant_name);

TEST_P(Sha256Compression, PublishedExamplesBlockByBlock) {
    // The one-block "abc" example, compressed by hand from the initial state.
    const auto abc = padded_block("abc");
    sha256_ctx ctx;
    morvex::sha256_init(ctx);
    compress(GetParam(), ctx, abc.data());
    // The expected words are the published "abc" digest split into 32-bit words; the same hex
    // appears as a whole digest in PublishedExamplesEachFeed.
    const std::array<std::uint32_t, 8> abc_words = {0xba7816bf, 0x8f01cfea, 0x414140de, 0x5dae2223,
                                                    0xb00361a3, 0x96177a9c, 0xb410ff61, 0xf20015ad};
    EXPECT_EQ(state_of(ctx), abc_words);

    // The two-block example: the state must carry from the first block into the second.
    const std::string_view two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    std::array<std::uint8_t, 128> blocks{};
    std::memcpy(blocks.data(), two.data(), two.size());
    blocks[two.size()] = 0x80;
    blocks[126] = 0x01;  // 448 bits
    blocks[127] = 0xc0;
    morvex::sha256_init(ctx);
    compress(GetParam(), ctx, blocks.data());
    compress(GetParam(), ctx, blocks.data() + 64);
    const std::array<std::uint32_t, 8> two_words = {0x248d6a61, 0xd20638b8, 0xe5c02693, 0x0c3e6039,
                                                    0xa33ce459, 0x64ff2167, 0xf6ecedd4, 0x19db06c1};
    EXPECT_EQ(state_of(ctx), two_words);
}

TEST_P(Sha256Compression, MatchesOpenSslUnderArbitraryStates) {
    sha256_ctx ctx;
    for (unsigned seed = 1; seed <= 50; ++seed) {
        const Bytes block = pattern(64, seed);
        const Bytes st = pattern(32, seed + 1000);
        // The state words come from pattern bytes in host byte order. Any value works, because the
        // aim is a state other than the initial one.
        for (int i = 0; i < 8; ++i) std::memcpy(&ctx.state[i], st.data() + 4 * i, 4);
        // Computed before compress, because compress overwrites ctx.state in place.
        const auto expected = openssl_compress(ctx.state, block.data());
        compress(GetParam(), ctx, block.data());
        EXPECT_EQ(state_of(ctx), expected) << "seed " << seed;
    }
}

TEST_P(Sha256Compression, SameResultAtAnyAddressAndLeavesTheRestAlone) {
    const Bytes block = pattern(64, 7);
    // The 16 spare bytes let every offset in the list below hold a full 64-byte block inside the
    // aligned buffer.
    alignas(16) std::uint8_t buffer[64 + 16];

    sha256_ctx reference;
    morvex::sha256_init(reference);
    const auto expected = openssl_compress(reference.state, block.data());

    for (std::size_t offset : {0u, 1u, 2u, 3u, 4u, 7u, 13u}) {
        std::memcpy(buffer + offset, block.data(), 64);
        sha256_ctx ctx;
        morvex::sha256_init(ctx);
        // Sentinel counts and block bytes: compression must change the state and nothing else in
        // the context.
        ctx.count_lo = 0x12345678;
        ctx.count_hi = 0x9abcdef0;
        std::memset(ctx.block, 0x5c, sizeof ctx.block);
        compress(GetParam(), ctx, buffer + offset);
        EXPECT_EQ(state_of(ctx), expected) << "offset " << offset;
        EXPECT_EQ(ctx.count_lo, 0x12345678u);
        EXPECT_EQ(ctx.count_hi, 0x9abcdef0u);
        for (auto v : ctx.block) ASSERT_EQ(v, 0x5c) << "offset " << offset;
    }

    // The context's own block as the input.
    sha256_ctx ctx;
    morvex::sha256_init(ctx);
    ctx.count_lo = 77;
    ctx.count_hi = 3;
    std::memcpy(ctx.block, block.data(), 64);
    // Here the input aliases the context's own block. The state must still match, and the block
    // must still hold the input afterwards.
    compress(GetParam(), ctx, ctx.block);
    EXPECT_EQ(state_of(ctx), expected);
    EXPECT_EQ(ctx.count_lo, 77u);
    EXPECT_EQ(ctx.count_hi, 3u);
    EXPECT_EQ(0, std::memcmp(ctx.block, block.data(), 64));
}

// Whole messages, block by block through one context and padded by the test
// itself, so that each build is checked over many chained blocks.
TEST_P(Sha256Compression, WholeMessagesMatchOpenSsl) {
    struct Case {
        std::size_t length;
        std::size_t offset;  // of the message from an aligned address
    };
    // The lengths sit on both sides of the 55/56 and 119/120 padding edges and on whole multiples
    // of 64, and some of the offsets make the input unaligned.
    const Case cases[] = {
        {0, 0},   {1, 0},   {55, 0},  {56, 0},   {63, 1},   {64, 0},    {65, 3},
        {119, 0}, {120, 0}, {128, 1}, {1000, 0}, {4096, 5}, {65536, 0}, {1000003, 2},
    };
    // The 8 spare bytes cover the largest offset used with the longest message, 1000003 + 2.
    const Bytes data = pattern(1000003 + 8, 41);
    for (const auto& c : cases) {
        const std::uint8_t* msg = data.data() + c.offset;
        sha256_ctx ctx;
        morvex::sha256_init(ctx);
        std::size_t done = 0;
        // Whole blocks are compressed straight from the message. For length 65, one block goes
        // here and the one remaining byte goes into a single final block.
        for (; done + 64 <= c.length; done += 64) compress(GetParam(), ctx, msg + done);
        const Bytes last = expected_final_blocks(c.length, msg + done);
        for (std::size_t off = 0; off < last.size(); off += 64) compress(GetParam(), ctx, last.data() + off);
        EXPECT_EQ(hex(digest_of(ctx.state)), hex(openssl_sha256(msg, c.length)))
            << "length " << c.length << ", offset " << c.offset;
    }
}

// Whichever build sha256_transform picks, its state follows the baseline's
// block after block, and each call counts as one compression.
TEST(Sha256Transform, SelectedBuildFollowsTheBaseline) {
    constexpr std::size_t blocks = 4000;
    const Bytes data = pattern(64 * blocks, 43);
    sha256_ctx selected, baseline;
    morvex::sha256_init(selected);
    morvex::sha256_init(baseline);
    transform_calls = 0;
    for (std::size_t i = 0; i < blocks; ++i) {
        morvex::sha256_transform(selected, data.data() + 64 * i);
        morvex::sha256_transform_baseline(baseline, data.data() + 64 * i);
        // ASSERT stops at the first block where the states part, instead of reporting every block
        // after it.
        ASSERT_EQ(state_of(selected), state_of(baseline)) << "block " << i;
    }
    // The count must equal the number of sha256_transform calls alone. The direct calls to
    // sha256_transform_baseline must add nothing to it.
    EXPECT_EQ(transform_calls, blocks);
}

TEST(Sha256Init, RestartsAHashInProgressAndKeepsTheBlock) {
    const Bytes first = pattern(150, 3);
    sha256_ctx ctx;
    morvex::sha256_init(ctx);
    // 150 bytes leaves 22 bytes pending in the block; count_hi is then set to show that init
    // clears it.
    morvex::sha256_update(ctx, first.data(), 150);
    ctx.count_hi = 9;
    std::uint8_t block_before[64];
    std::memcpy(block_before, ctx.block, 64);

    // Init must reset both halves of the count but leave the block bytes exactly as they were.
    morvex::sha256_init(ctx);
    EXPECT_EQ(ctx.count_lo, 0u);
    EXPECT_EQ(ctx.count_hi, 0u);
    EXPECT_EQ(0, std::memcmp(ctx.block, block_before, 64));

    const Bytes msg = bytes_of("abc");
    // The digest of "abc" after the restart must match a fresh hash, so the old block bytes and
    // state must not leak into it.
    morvex::sha256_update(ctx, msg.data(), 3);
    Digest d{};
    morvex::sha256_final(ctx, d.data());
    EXPECT_EQ(hex(d), hex(openssl_sha256(msg)));
}

// --- whole messages ----------------------------------------------------------

TEST(Sha256, PublishedExamplesEachFeed) {
    struct Case {
        const char* name;
        Bytes msg;
        const char* digest;
    };
    const Case cases[] = {
        {"abc", bytes_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two-block", bytes_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"million a", Bytes(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        // The oracle is checked against the published digest first, so a faulty OpenSSL stops the
        // case before morvex is blamed.
        ASSERT_EQ(hex(openssl_sha256(c.msg)), c.digest) << c.name;
        for (Feed f : all_feeds)
            EXPECT_EQ(hex(morvex_sha256(c.msg, f)), c.digest) << c.name << ", " << feed_name(f);
    }
}

TEST(Sha256, EveryLengthUpTo300EachFeed) {
    const Bytes data = pattern(300, 11);
    // Lengths 0 to 300 cover every pending count from 0 to 63 and the 55/56 padding edge in
    // several block positions.
    for (std::size_t n = 0; n <= 300; ++n) {
        const Bytes msg(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        const Digest expected = openssl_sha256(msg);
        for (Feed f : all_feeds)
            ASSERT_EQ(hex(morvex_sha256(msg, f)), hex(expected)) << "length " << n << ", " << feed_name(f);
    }
}

TEST(Sha256, UnalignedInputAcrossManyBlocks) {
    const Bytes data = pattern(4096 + 16, 5);
    for (std::size_t offset = 0; offset < 8; ++offset) {
        // Each length is hashed in a single update, so the whole-block path reads from every
        // misaligned start.
        for (std::size_t n : {64u, 640u, 1000u, 4096u}) {
            sha256_ctx ctx;
            morvex::sha256_init(ctx);
            morvex::sha256_update(ctx, data.data() + offset, static_cast<std::uint32_t>(n));
            Digest d{};
            morvex::sha256_final(ctx, d.data());
            EXPECT_EQ(hex(d), hex(openssl_sha256(data.data() + offset, n)))
                << "offset " << offset << ", length " << n;
        }
    }
}

// Every way of cutting a message of about three blocks into three pieces,
// empty pieces included, gives the one-shot digest and compresses the same
// number of blocks, each call exactly as many as it completes.
TEST(Sha256, EverySplitIntoThreePieces) {
    // 190 bytes is two whole blocks plus 62. With i <= j, the loops give 191 * 192 / 2 = 18336
    // splits, and the middle piece is empty whenever i == j.
    const Bytes msg = pattern(190, 17);
    const Digest expected = openssl_sha256(msg);
    const auto n = static_cast<std::uint32_t>(msg.size());
    for (std::uint32_t i = 0; i <= n; ++i) {
        for (std::uint32_t j = i; j <= n; ++j) {
            sha256_ctx ctx;
            morvex::sha256_init(ctx);
            const std::uint32_t cuts[4] = {0, i, j, n};
            for (int k = 0; k < 3; ++k) {
                const std::uint32_t len = cuts[k + 1] - cuts[k];
                // The bytes pending before this piece; count_lo stays far below 2^32 here, so
                // count_lo % 64 is the fill.
                const std::uint32_t fill = ctx.count_lo % 64;
                transform_calls = 0;
                // The middle piece goes through update_nonempty, even with a length of 0.
                if (k == 1)
                    morvex::sha256_update_nonempty(ctx, msg.data() + cuts[k], len);
                else
                    morvex::sha256_update(ctx, msg.data() + cuts[k], len);
                // A call compresses exactly the blocks it completes: with fill 60 and len 70, that
                // is 130 / 64 = 2.
                ASSERT_EQ(transform_calls, (fill + len) / 64) << "cuts " << i << ", " << j << ", piece " << k;
                ASSERT_EQ(ctx.count_lo, cuts[k + 1]);
            }
            Digest d{};
            morvex::sha256_final(ctx, d.data());
            ASSERT_EQ(hex(d), hex(expected)) << "cuts " << i << ", " << j;
        }
    }
}

// --- padding and the block buffer --------------------------------------------

TEST(Sha256Final, PaddingBoundaries) {
    struct Case {
        std::uint32_t length;
        unsigned long update_compressions;  // one call holding the whole message
        unsigned long final_compressions;
    };
    // Update compresses length / 64 blocks. Final compresses one block when the tail is under 56
    // bytes and two otherwise: 56 gives 0 and 2, and 65 gives 1 and 1.
    const Case cases[] = {
        {0, 0, 1},  {1, 0, 1},   {55, 0, 1},  {56, 0, 2},  {63, 0, 2},  {64, 1, 1},
        {65, 1, 1}, {119, 1, 1}, {120, 1, 2}, {127, 1, 2}, {128, 2, 1},
    };
    for (const auto& c : cases) {
        const Bytes msg = pattern(c.length, c.length + 100);
        sha256_ctx ctx;
        morvex::sha256_init(ctx);
        // Pre-filling the block with 0xEE reveals any byte that update writes beyond the tail.
        std::memset(ctx.block, 0xEE, sizeof ctx.block);

        transform_calls = 0;
        morvex::sha256_update(ctx, msg.data(), c.length);
        EXPECT_EQ(transform_calls, c.update_compressions) << "length " << c.length;

        // Whole blocks come straight from the data: only the tail lands in block.
        const std::uint32_t tail = c.length % 64;
        EXPECT_TRUE(std::equal(msg.end() - tail, msg.end(), ctx.block)) << "length " << c.length;
        for (std::uint32_t k = tail; k < 64; ++k)
            ASSERT_EQ(ctx.block[k], 0xEE) << "length " << c.length << ", byte " << k;

        transform_calls = 0;
        Digest d{};
        morvex::sha256_final(ctx, d.data());
        EXPECT_EQ(transform_calls, c.final_compressions) << "length " << c.length;
        EXPECT_EQ(hex(d), hex(openssl_sha256(msg))) << "length " << c.length;

        // The pad and length field pass through the count; the last block stays behind.
        const std::uint64_t total =
            std::uint64_t{c.length} + (c.final_compressions == 1 ? 64 - tail : 128 - tail);
        EXPECT_EQ(ctx.count_lo, static_cast<std::uint32_t>(total)) << "length " << c.length;
        EXPECT_EQ(ctx.count_lo % 64, 0u);
        // After final, the block holds the last compressed block, so bytes 56 to 63 must be the
        // big-endian bit length.
        const std::uint64_t bits = std::uint64_t{c.length} * 8;
        for (int k = 0; k < 8; ++k)
            EXPECT_EQ(ctx.block[56 + k], static_cast<std::uint8_t>(bits >> (56 - 8 * k)))
                << "length " << c.length;
    }
}

TEST(Sha256Update, CompletingAPendingBlockExactly) {
    const Bytes msg = pattern(64, 23);
    for (std::uint32_t fill : {1u, 10u, 32u, 63u}) {
        sha256_ctx ctx;
        morvex::sha256_init(ctx);
        morvex::sha256_update(ctx, msg.data(), fill);
        transform_calls = 0;
        // The second call supplies exactly the missing bytes, so the block is completed in
        // ctx.block and compressed once there.
        morvex::sha256_update(ctx, msg.data() + fill, 64 - fill);
        EXPECT_EQ(transform_calls, 1u) << "fill " << fill;
        EXPECT_EQ(ctx.count_lo, 64u);
        // The whole 64-byte block must be assembled in ctx.block, earlier bytes included.
        EXPECT_EQ(0, std::memcmp(ctx.block, msg.data(), 64)) << "fill " << fill;

        sha256_ctx fresh;
        morvex::sha256_init(fresh);
        const auto expected = openssl_compress(fresh.state, msg.data());
        EXPECT_EQ(state_of(ctx), expected) << "fill " << fill;
    }
}

TEST(Sha256Update, ZeroLengthTouchesNothing) {
    const Bytes msg = pattern(70, 29);
    sha256_ctx ctx;
    morvex::sha256_init(ctx);
    morvex::sha256_update(ctx, msg.data(), 70);
    sha256_ctx before;
    // A byte-for-byte snapshot of the context, compared with memcmp after each zero-length call.
    std::memcpy(&before, &ctx, sizeof ctx);

    // A null address shows that the data is not read (the sanitizers would catch it).
    transform_calls = 0;
    morvex::sha256_update(ctx, nullptr, 0);
    EXPECT_EQ(0, std::memcmp(&before, &ctx, sizeof ctx));
    // The nonempty entry point must also leave the context alone when given a length of 0.
    morvex::sha256_update_nonempty(ctx, nullptr, 0);
    EXPECT_EQ(0, std::memcmp(&before, &ctx, sizeof ctx));
    EXPECT_EQ(transform_calls, 0u);
}

// --- the 64-bit count --------------------------------------------------------

TEST(Sha256Update, CountCarriesIntoTheHighHalf) {
    struct Case {
        std::uint32_t lo, hi, length, want_lo, want_hi;
    };
    // Each row gives the starting low and high halves, the length to add, and the expected halves
    // after the update.
    const Case cases[] = {
        {0xFFFFFFF0u, 0, 15, 0xFFFFFFFFu, 0},   // up to the edge, no carry
        {0xFFFFFFF0u, 0, 16, 0, 1},             // exactly 2^32
        {0xFFFFFFF6u, 0, 20, 10, 1},            // across the edge
        {0xFFFFFFC0u, 4, 200, 136, 5},          // several blocks across the edge
        {0xFFFFFFFFu, 0xFFFFFFFFu, 1, 0, 0},    // the whole 64-bit count wraps
        {0x80000000u, 2, 200, 0x800000C8u, 2},  // high bit of the low half is no carry
    };
    const Bytes msg = pattern(200, 31);
    for (const auto& c : cases) {
        sha256_ctx ctx;
        morvex::sha256_init(ctx);
        ctx.count_lo = c.lo;
        ctx.count_hi = c.hi;
        morvex::sha256_update(ctx, msg.data(), c.length);
        // std::hex changes only how the failure message prints.
        EXPECT_EQ(ctx.count_lo, c.want_lo) << std::hex << c.lo << "+" << c.length;
        EXPECT_EQ(ctx.count_hi, c.want_hi) << std::hex << c.lo << "+" << c.length;
    }
}

TEST(Sha256Final, LengthFieldForTotalsOf4GiBAndMore) {
    const std::uint64_t totals[] = {
        std::uint64_t{1} << 32,
        (std::uint64_t{1} << 32) + 5,
        (std::uint64_t{1} << 32) + 60,
        (std::uint64_t{3} << 32) + 0x12345678,
        (std::uint64_t{1} << 61) - 1,   // the largest count whose bit length fits
        (std::uint64_t{1} << 61) + 17,  // bit length wraps modulo 2^64
        ~std::uint64_t{0},
    };
    const Bytes pending = pattern(64, 37);
    for (std::uint64_t total : totals) {
        sha256_ctx ctx;
        morvex::sha256_init(ctx);
        // Start from an arbitrary mid-message state.
        morvex::sha256_transform(ctx, pending.data());
        // The 64-bit total is split into the two halves directly, without hashing gigabytes. Its
        // total % 64 pending bytes are placed in the block, for example 60 bytes for 2^32 + 60,
        // which needs two final blocks.
        ctx.count_lo = static_cast<std::uint32_t>(total);
        ctx.count_hi = static_cast<std::uint32_t>(total >> 32);
        std::memcpy(ctx.block, pending.data(), total % 64);

        const Bytes last = expected_final_blocks(total, pending.data());
        std::uint32_t state[8];
        std::memcpy(state, ctx.state, sizeof state);
        // The expected digest chains OpenSSL's compression over the padded blocks, starting from
        // the same mid-message state.
        for (std::size_t off = 0; off < last.size(); off += 64) {
            const auto next = openssl_compress(state, last.data() + off);
            std::memcpy(state, next.data(), sizeof state);
        }

        Digest d{};
        morvex::sha256_final(ctx, d.data());
        EXPECT_EQ(hex(d), hex(digest_of(state))) << std::hex << "total " << total;
        // The block keeps the last compressed block, so its final 8 bytes must equal the expected
        // length field.
        EXPECT_EQ(0, std::memcmp(ctx.block + 56, last.data() + last.size() - 8, 8))
            << std::hex << "total " << total;
    }

    // Exactly 2^32 bytes: the length field is 2^35 bits.
    sha256_ctx ctx;
    morvex::sha256_init(ctx);
    // A count of 2^32 with nothing pending gives one final block. Its length field is 2^35, which
    // is 00 00 00 08 00 00 00 00 big-endian.
    ctx.count_lo = 0;
    ctx.count_hi = 1;
    Digest d{};
    morvex::sha256_final(ctx, d.data());
    const std::uint8_t field[8] = {0, 0, 0, 8, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(ctx.block + 56, field, 8));
}

}  // namespace

/*
 * Measures SHA-256 throughput for four paths: the library's update call, its baseline and
 * x86-64-v3 compressions fed block by block, and OpenSSL's EVP digest. Each runs over every size
 * and offset pair that sizes registers. The input buffer is built and positioned outside the timed
 * loop, and every iteration hashes the same bytes into a context initialized once, so its state
 * keeps absorbing. Bytes processed is iterations times size, which gives a rate per second.
 */
#include "morvex/sha256.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

std::vector<std::uint8_t> make_input(std::size_t size) {
    // The 128 spare bytes cover the shift to a 64-byte boundary (at most 63) plus the offset (at
    // most 1), so the `size` bytes read always stay inside the vector.
    std::vector<std::uint8_t> buf(size + 128);
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return buf;
}

const std::uint8_t* at_offset(const std::vector<std::uint8_t>& buf, std::size_t offset) {
    auto addr = reinterpret_cast<std::uintptr_t>(buf.data());
    // Distance to the next 64-byte boundary: for addr % 64 == 10 it is 54; for 0 it is (64 - 0) %
    // 64 = 0, not 64.
    std::size_t to_aligned = (64 - addr % 64) % 64;
    return buf.data() + to_aligned + offset;
}

// Runs `hash` (context, data, size) over the benchmark's buffer of range(0)
// bytes at offset range(1) from a 64-byte aligned address.
template <typename Hash>
void hash_buffer(benchmark::State& st, Hash hash) {
    const auto size = static_cast<std::size_t>(st.range(0));
    const auto buf = make_input(size);
    const std::uint8_t* data = at_offset(buf, static_cast<std::size_t>(st.range(1)));
    morvex::sha256_ctx ctx;
    morvex::sha256_init(ctx);
    for (auto _ : st) {
        hash(ctx, data, size);
        // Marks the state as used, so the compiler cannot drop the hashing as dead work.
        benchmark::DoNotOptimize(ctx.state);
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * static_cast<std::int64_t>(size));
}

void bm_morvex_update(benchmark::State& st) {
    hash_buffer(st, [](morvex::sha256_ctx& ctx, const std::uint8_t* data, std::size_t size) {
        // The size is cast to 32 bits; the largest registered size, 1 << 20, fits.
        morvex::sha256_update(ctx, data, static_cast<std::uint32_t>(size));
    });
}

// One compression build block by block, without the dispatch in sha256_transform.
template <typename Compress>
void compress_blocks(benchmark::State& st, Compress compress) {
    hash_buffer(st, [compress](morvex::sha256_ctx& ctx, const std::uint8_t* data, std::size_t size) {
        // A trailing partial block is skipped; every registered size is a multiple of 64, so no
        // byte goes unhashed.
        for (std::size_t off = 0; off + 64 <= size; off += 64) compress(ctx, data + off);
    });
}

void bm_morvex_baseline(benchmark::State& st) {
    compress_blocks(st, [](morvex::sha256_ctx& ctx, const std::uint8_t* block) {
        morvex::sha256_transform_baseline(ctx, block);
    });
}

#if defined(__x86_64__)
void bm_morvex_x86_64_v3(benchmark::State& st) {
    // Skips rather than running instructions this CPU lacks.
    if (!morvex::sha256_host_has_x86_64_v3()) {
        st.SkipWithError("this CPU cannot run the x86-64-v3 build");
        return;
    }
    compress_blocks(st, [](morvex::sha256_ctx& ctx, const std::uint8_t* block) {
        morvex::sha256_transform_x86_64_v3(ctx, block);
    });
}
#endif

void bm_openssl_update(benchmark::State& st) {
    const auto size = static_cast<std::size_t>(st.range(0));
    const auto buf = make_input(size);
    const std::uint8_t* data = at_offset(buf, static_cast<std::size_t>(st.range(1)));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // The fetch fails when no provider offers SHA-256; both objects are released before skipping,
    // whichever of them exists.
    if (ctx == nullptr || md == nullptr || EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
        st.SkipWithError("libcrypto SHA-256 unavailable");
        EVP_MD_free(md);
        EVP_MD_CTX_free(ctx);
        return;
    }
    for (auto _ : st) {
        EVP_DigestUpdate(ctx, data, size);
        // The context is opaque, so memory as a whole is marked as touched to keep the update from
        // being optimized away.
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * static_cast<std::int64_t>(size));
    EVP_MD_free(md);
    EVP_MD_CTX_free(ctx);
}

// range(0): bytes per update call; range(1): byte offset of the data from a
// 64-byte aligned address (0 aligned, 1 unaligned).
void sizes(benchmark::internal::Benchmark* b) {
    // Six runs per benchmark: 64, 4096 and 1 MiB bytes, each aligned and one byte off.
    for (std::int64_t size : {64, 4096, 1 << 20})
        for (std::int64_t offset : {0, 1}) b->Args({size, offset});
    b->ArgNames({"bytes", "offset"});
}

}  // namespace

BENCHMARK(bm_morvex_update)->Apply(sizes);
BENCHMARK(bm_morvex_baseline)->Apply(sizes);
#if defined(__x86_64__)
BENCHMARK(bm_morvex_x86_64_v3)->Apply(sizes);
#endif
BENCHMARK(bm_openssl_update)->Apply(sizes);

BENCHMARK_MAIN();

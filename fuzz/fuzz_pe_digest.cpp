// The image digest on arbitrary bytes, laid out as the -s action lays them
// out: the file's bytes in a block zero-filled up to the next multiple of 4096.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "morvex/pe_image.h"

namespace {

struct outcome {
    int rc;
    std::array<std::uint8_t, 32> digest;
};

// `block` bytes on the heap, the input at the start and zeros behind it; the
// block ends exactly at its size, so a read past it is caught.
outcome digest_in_block(const std::uint8_t* data, std::size_t size, std::size_t block) {
    auto buf = std::make_unique<std::uint8_t[]>(block);  // zero-filled
    if (size != 0) std::memcpy(buf.get(), data, size);
    outcome o;
    o.digest.fill(0xa5);
    o.rc = morvex::pe_image_digest(std::span<const std::uint8_t>(buf.get(), block),
                                   static_cast<std::uint32_t>(size), o.digest.data());
    // The digest is written only on success.
    if (o.rc != 0) {
        for (std::uint8_t b : o.digest)
            if (b != 0xa5) std::abort();
    }
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (std::size_t{1} << 20)) return 0;
    std::size_t block = (size + 4095) & ~std::size_t{4095};

    outcome first = digest_in_block(data, size, block);
    if (first.rc < 0) std::abort();

    // The same bytes give the same result and the same record.
    outcome second = digest_in_block(data, size, block);
    if (second.rc != first.rc || second.digest != first.digest) std::abort();

    // The least the digest may be handed: the size raised to a multiple of 8.
    // Whatever it accepts there, it read only there, so the zero tail of the
    // full block cannot change the answer.
    outcome tight = digest_in_block(data, size, (size + 7) & ~std::size_t{7});
    if (tight.rc == 0 && (first.rc != 0 || tight.digest != first.digest)) std::abort();
    return 0;
}

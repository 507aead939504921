#include "morvex/sha256.h"

namespace morvex {

const std::uint8_t sha256_padding[64] = {0x80};
void sha256_init(sha256_ctx&) {}  // TODO
void sha256_transform(sha256_ctx&, const std::uint8_t*) {}
void sha256_update(sha256_ctx&, const std::uint8_t*, std::uint32_t) {}
void sha256_update_nonempty(sha256_ctx&, const std::uint8_t*, std::uint32_t) {}
void sha256_final(sha256_ctx&, std::uint8_t*) {}

}  // namespace morvex

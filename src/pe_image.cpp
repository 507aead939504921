#include "morvex/pe_image.h"

namespace morvex {

int pe_read_headers(pe_image_layout&, std::span<const std::uint8_t>, std::uint32_t) { return pe_unsupported; }  // TODO
int pe_image_digest(std::span<const std::uint8_t>, std::uint32_t, std::uint8_t*) { return pe_unsupported; }

}  // namespace morvex

#pragma once

#include <array>
#include <cstdint>

namespace morvex {

// Owner of the signature-data record: 605dab50-e046-4300-abb6-3dd810dd8b23.
inline constexpr std::array<std::uint8_t, 16> efibin_owner_guid = {
    0x50, 0xab, 0x5d, 0x60, 0x46, 0xe0, 0x00, 0x43, 0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23};
inline constexpr std::size_t efibin_record_size = 48;
// Raising the size to a multiple of 8 must not wrap 32 bits.
inline constexpr std::uint64_t efibin_max_size = (std::uint64_t{1} << 32) - 8;

// Writes the 48-byte signature-data record of the EFI binary at `path` on
// descriptor 1. Returns the exit status: 0, or 1 after a line on standard error.
[[nodiscard]] int hash_efi_binary(const char* path);

}  // namespace morvex

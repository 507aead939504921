#pragma once

#include <array>
#include <cstdint>

namespace morvex {

// A GUID as UEFI lays it out: Data1 (32 bits), Data2 and Data3 (16 bits each),
// all little-endian, then the eight bytes of Data4 as they stand.
struct efi_guid {
    std::array<std::uint8_t, 16> bytes;
};

inline constexpr int guid_malformed = -22;  // -EINVAL

// Reads the text form "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x".
// Returns 0 and fills `guid`, or guid_malformed and leaves `guid` untouched.
[[nodiscard]] int parse_guid(efi_guid& guid, const char* text);

}  // namespace morvex

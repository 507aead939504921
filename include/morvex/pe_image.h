#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace morvex {

// What the header reader extracts for the digest. Locations are byte offsets
// from the image's first byte.
struct pe_image_layout {
    std::uint64_t image_base;
    std::uint64_t image_size;
    std::uint64_t entry_point;
    std::uint32_t header_size;
    std::uint16_t section_count;
    std::uint32_t file_alignment;
    std::size_t section_table;
    std::size_t reloc_entry;
    std::size_t cert_entry;
    std::uint64_t directory_count;
    std::size_t nt_headers;
};

inline constexpr int pe_malformed_security = 2;
inline constexpr int pe_unsupported = 3;
inline constexpr int pe_bad_layout = 4;
inline constexpr int pe_no_memory = 9;

// `image` is the whole zero-filled buffer the file was read into; `size` is
// the file's size. Returns 0, or one of the codes above after one line on
// standard error.
[[nodiscard]] int pe_read_headers(pe_image_layout& layout, std::span<const std::uint8_t> image,
                                  std::uint32_t size);

// Authenticode-order SHA-256 of the image. `image` must extend at least to
// `size` rounded up to a multiple of 8, zero past the file's end.
[[nodiscard]] int pe_image_digest(std::span<const std::uint8_t> image, std::uint32_t size,
                                  std::uint8_t* digest);

}  // namespace morvex

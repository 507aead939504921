#pragma once

// Builds small PE32 / PE32+ images in memory for tests, and computes
// expected digests independently of morvex (OpenSSL over listed ranges).

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace morvex_test {

using bytes = std::vector<std::uint8_t>;

struct pe_section {
    std::uint32_t raw_pointer = 0;  // PointerToRawData
    std::uint32_t raw_size = 0;     // SizeOfRawData; the builder fills that many bytes
    std::string name = ".data";
};

struct pe_recipe {
    bool pe32plus = true;
    bool dos_header = true;
    std::uint32_t nt_offset = 0x80;  // e_lfanew; ignored without a DOS header (NT headers at 0)
    std::uint16_t machine = 0x8664;
    std::uint16_t characteristics = 0x0022;  // executable, large address aware
    std::uint16_t magic = 0;                 // 0: 0x20B or 0x10B from pe32plus
    std::uint16_t optional_size = 0;         // 0: the standard size with 16 directory entries
    std::uint16_t subsystem = 10;            // EFI application
    std::uint64_t image_base = 0x140000000;
    std::uint32_t entry_point = 0x1000;
    std::uint32_t file_alignment = 0x200;
    std::uint32_t image_size = 0x10000;  // SizeOfImage
    std::uint32_t header_size = 0x400;   // SizeOfHeaders
    std::uint32_t checksum = 0xC0FFEE11;
    std::uint32_t directory_count = 16;
    std::uint32_t reloc_rva = 0x3000, reloc_size = 0x0C;
    // Explicit certificate-table entry; used only when `certificate` is empty.
    std::uint32_t cert_address = 0, cert_size = 0;
    std::vector<pe_section> sections;
    // File size before any certificate; 0: the end of the last section, at
    // least header_size. Bytes not set by a header or section get a pattern.
    std::uint32_t file_size = 0;
    // When not empty: the file is padded with zeros to a multiple of 8 and the
    // table appended there, the entry pointing at it.
    bytes certificate;
};

// Positions in a built image, for tests that change one field.
struct pe_offsets {
    std::size_t nt;
    std::size_t optional;    // nt + 24
    std::size_t checksum;    // nt + 88
    std::size_t cert_entry;  // nt + 152 (PE32) or nt + 168 (PE32+)
    std::size_t section_table;
};
pe_offsets offsets_of(const pe_recipe& recipe);

bytes build_pe(const pe_recipe& recipe);

// The image as the tool holds it: zero-filled up to a multiple of 4096.
bytes padded_buffer(const bytes& file);

void put_u16(bytes& b, std::size_t off, std::uint16_t v);
void put_u32(bytes& b, std::size_t off, std::uint32_t v);
void put_u64(bytes& b, std::size_t off, std::uint64_t v);

// SHA-256 (OpenSSL) of the half-open ranges [first, second) of `b`, in order.
// Ranges past b's end read as zero, as in the tool's buffer.
bytes sha256_ranges(const bytes& b, const std::vector<std::pair<std::size_t, std::size_t>>& ranges);

std::string to_hex(const bytes& b);
std::string as_string(const bytes& b);

}  // namespace morvex_test

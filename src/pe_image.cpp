#include "morvex/pe_image.h"

#include "morvex/sha256.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace morvex {
namespace {

// Positions from the NT headers' first byte.
constexpr std::size_t k_signature_offset = 0;
constexpr std::size_t k_section_count_offset = 6;
constexpr std::size_t k_optional_size_offset = 20;
constexpr std::size_t k_characteristics_offset = 22;
constexpr std::size_t k_optional_header_offset = 24;
constexpr std::size_t k_checksum_offset = 88;  // same place for both magics

// Positions from the optional header's first byte.
constexpr std::size_t k_magic_offset = 0;
constexpr std::size_t k_entry_point_offset = 16;
constexpr std::size_t k_file_alignment_offset = 36;
constexpr std::size_t k_image_size_offset = 56;
constexpr std::size_t k_header_size_offset = 60;

struct magic_layout {
    std::size_t image_base;
    std::size_t directory_count;
    std::size_t cert_entry;
};
constexpr magic_layout k_pe32_layout = {28, 92, 128};
constexpr magic_layout k_pe32plus_layout = {24, 108, 144};

constexpr std::uint16_t k_dos_magic = 0x5A4D;  // "MZ"
constexpr std::uint16_t k_nt_magic = 0x4550;   // "PE"
constexpr std::size_t k_lfanew_offset = 0x3C;
constexpr std::uint16_t k_pe32_magic = 0x10B;
constexpr std::uint16_t k_pe32plus_magic = 0x20B;
constexpr std::uint16_t k_relocs_stripped = 0x0001;

constexpr std::size_t k_section_header_size = 40;
constexpr std::size_t k_raw_size_offset = 16;
constexpr std::size_t k_raw_pointer_offset = 20;
constexpr std::size_t k_cert_entry_size = 8;

constexpr std::uint64_t k_count_limit = std::uint64_t{1} << 32;

bool load_u16(std::span<const std::uint8_t> b, std::uint64_t off, std::uint16_t& v) {
    if (off > b.size() || b.size() - off < 2) return false;
    v = static_cast<std::uint16_t>(b[off] | (b[off + 1] << 8));
    return true;
}

bool load_u32(std::span<const std::uint8_t> b, std::uint64_t off, std::uint32_t& v) {
    if (off > b.size() || b.size() - off < 4) return false;
    v = static_cast<std::uint32_t>(b[off]) | static_cast<std::uint32_t>(b[off + 1]) << 8 |
        static_cast<std::uint32_t>(b[off + 2]) << 16 | static_cast<std::uint32_t>(b[off + 3]) << 24;
    return true;
}

bool load_u64(std::span<const std::uint8_t> b, std::uint64_t off, std::uint64_t& v) {
    std::uint32_t lo = 0, hi = 0;
    if (!load_u32(b, off, lo) || !load_u32(b, off + 4, hi)) return false;
    v = static_cast<std::uint64_t>(hi) << 32 | lo;
    return true;
}

// Only ever called after the reader has checked the position.
std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t off) {
    std::uint32_t v = 0;
    (void)load_u32(b, off, v);
    return v;
}

int refuse(const char* message, int code) {
    std::fwrite(message, 1, std::strlen(message), stderr);
    return code;
}

std::uint64_t data_size_of(std::uint32_t size) {
    return (std::uint64_t{size} + 7) & ~std::uint64_t{7};
}

// The digest hashes only inside the data when these hold; an image that
// breaks one is refused rather than read out of bounds or hashed with
// wrapped 32-bit lengths.
int check_limits(const pe_image_layout& l, std::span<const std::uint8_t> image, std::uint32_t size) {
    // Only a caller's mistake trips this: the image action refuses such a file from its size.
    const std::uint64_t data_size = data_size_of(size);
    if (data_size > image.size() || data_size > std::numeric_limits<std::uint32_t>::max())
        return refuse("Malformed image - Size past its buffer or 2^32 - 8 bytes\n", pe_bad_layout);
    if (l.header_size < std::uint64_t{l.cert_entry} + k_cert_entry_size)
        return refuse("Malformed header size - Ends inside the data directory\n", pe_bad_layout);
    if (l.header_size > data_size)
        return refuse("Malformed header size - Larger than the image\n", pe_bad_layout);
    const std::uint64_t table_size = std::uint64_t{l.section_count} * k_section_header_size;
    // An image without sections reads nothing of its table, wherever it lies.
    if (l.section_count != 0 && (l.section_table > data_size || table_size > data_size - l.section_table))
        return refuse("Malformed section table - Runs past the end of the image\n", pe_bad_layout);

    std::uint64_t count = l.header_size;
    for (std::size_t i = 0; i < l.section_count; ++i) {
        const std::size_t at = l.section_table + i * k_section_header_size;
        const std::uint32_t raw_size = read_u32(image, at + k_raw_size_offset);
        const std::uint32_t raw_pointer = read_u32(image, at + k_raw_pointer_offset);
        if (raw_size == 0) continue;
        if (raw_pointer > data_size || raw_size > data_size - raw_pointer)
            return refuse("Malformed section - Raw data runs past the end of the image\n", pe_bad_layout);
        count += raw_size;
    }
    const std::uint32_t cert_size = read_u32(image, l.cert_entry + 4);
    if (count + cert_size >= k_count_limit)
        return refuse("Malformed section table - Too much data to hash\n", pe_bad_layout);
    return 0;
}

}  // namespace

int pe_read_headers(pe_image_layout& layout, std::span<const std::uint8_t> image, std::uint32_t size) {
    constexpr const char* unsupported = "Unsupported image type\n";

    std::uint16_t word = 0;
    if (!load_u16(image, 0, word)) return refuse(unsupported, pe_unsupported);
    std::uint64_t nt = 0;
    if (word == k_dos_magic) {
        std::uint32_t lfanew = 0;
        if (!load_u32(image, k_lfanew_offset, lfanew)) return refuse(unsupported, pe_unsupported);
        nt = lfanew;
    }
    if (!load_u16(image, nt + k_signature_offset, word) || word != k_nt_magic)
        return refuse(unsupported, pe_unsupported);

    std::uint16_t characteristics = 0, magic = 0;
    if (!load_u16(image, nt + k_characteristics_offset, characteristics))
        return refuse(unsupported, pe_unsupported);
    if (characteristics & k_relocs_stripped)
        return refuse("Unsupported image - Relocations have been stripped\n", pe_unsupported);
    const std::uint64_t opt = nt + k_optional_header_offset;
    if (!load_u16(image, opt + k_magic_offset, magic)) return refuse(unsupported, pe_unsupported);
    if (magic != k_pe32_magic && magic != k_pe32plus_magic)
        return refuse("Only IA32 or X64 images supported\n", pe_unsupported);
    const magic_layout& m = magic == k_pe32plus_magic ? k_pe32plus_layout : k_pe32_layout;

    // Every field is read before the record is touched, so a refusal for
    // headers past the buffer leaves it as it was.
    std::uint16_t section_count = 0, optional_size = 0;
    std::uint32_t entry_point = 0, file_alignment = 0, image_size = 0, header_size = 0;
    std::uint32_t directory_count = 0, cert_address = 0, cert_size = 0;
    std::uint64_t image_base = 0;
    bool ok = load_u16(image, nt + k_section_count_offset, section_count) &&
              load_u16(image, nt + k_optional_size_offset, optional_size) &&
              load_u32(image, opt + k_entry_point_offset, entry_point) &&
              load_u32(image, opt + k_file_alignment_offset, file_alignment) &&
              load_u32(image, opt + k_image_size_offset, image_size) &&
              load_u32(image, opt + k_header_size_offset, header_size) &&
              load_u32(image, opt + m.directory_count, directory_count) &&
              load_u32(image, opt + m.cert_entry, cert_address) &&
              load_u32(image, opt + m.cert_entry + 4, cert_size);
    if (magic == k_pe32plus_magic) {
        ok = ok && load_u64(image, opt + m.image_base, image_base);
    } else {
        std::uint32_t base32 = 0;
        ok = ok && load_u32(image, opt + m.image_base, base32);
        image_base = base32;
    }
    if (!ok) return refuse(unsupported, pe_unsupported);

    // Every offset below is under the buffer's size (checked by the loads
    // above), or at most 64 KiB past nt, so it fits std::size_t.
    layout.image_base = image_base;
    layout.image_size = image_size;
    layout.entry_point = entry_point;
    layout.header_size = header_size;
    layout.section_count = section_count;
    layout.file_alignment = file_alignment;
    layout.section_table = static_cast<std::size_t>(opt + optional_size);
    layout.cert_entry = static_cast<std::size_t>(opt + m.cert_entry);
    layout.reloc_entry = layout.cert_entry + k_cert_entry_size;
    layout.directory_count = directory_count;
    layout.nt_headers = static_cast<std::size_t>(nt);

    // The certificate table's VirtualAddress is a file offset, so it is
    // held against the file, not SizeOfImage: signed loaders append their
    // table past SizeOfImage.
    if (cert_address > size || cert_size > size - cert_address)
        return refuse("Malformed security header\n", pe_malformed_security);

    return check_limits(layout, image, size);
}

int pe_image_digest(std::span<const std::uint8_t> image, std::uint32_t size, std::uint8_t* digest) {
    pe_image_layout layout{};
    if (int rc = pe_read_headers(layout, image, size); rc != 0) {
        std::fputs("Failed to read header\n", stderr);
        return rc;
    }
    // Within the limits checked above every length and offset below fits 32 bits.
    const auto data_size = static_cast<std::uint32_t>(data_size_of(size));

    // Sorting (PointerToRawData, table index) keys gives the stable
    // file-offset order in O(n log n); keys are unique, so no stable sort.
    const std::size_t count = layout.section_count;
    std::uint64_t* order = nullptr;
    if (count != 0) {
        order = static_cast<std::uint64_t*>(std::malloc(count * sizeof *order));
        if (order == nullptr) return pe_no_memory;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t pointer =
            read_u32(image, layout.section_table + i * k_section_header_size + k_raw_pointer_offset);
        order[i] = std::uint64_t{pointer} << 32 | i;
    }
    std::sort(order, order + count);

    sha256_ctx ctx;
    sha256_init(ctx);
    auto hash = [&](std::size_t from, std::size_t to) {
        if (to > from)
            sha256_update_nonempty(ctx, image.data() + from, static_cast<std::uint32_t>(to - from));
    };
    // CheckSum changes when a signature is added and the certificate entry
    // points at it, so both are left out; the table itself is cut off below.
    hash(0, layout.nt_headers + k_checksum_offset);
    hash(layout.nt_headers + k_checksum_offset + 4, layout.cert_entry);
    hash(layout.cert_entry + k_cert_entry_size, layout.header_size);

    // Counting from SizeOfHeaders, not from what was hashed (12 bytes
    // fewer), is what every verifier does; the trailing range depends on it.
    std::uint32_t hashed = layout.header_size;
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t at = layout.section_table + (order[k] & 0xFFFF) * k_section_header_size;
        const std::uint32_t raw_size = read_u32(image, at + k_raw_size_offset);
        if (raw_size == 0) continue;
        const std::uint32_t raw_pointer = read_u32(image, at + k_raw_pointer_offset);
        hash(raw_pointer, std::size_t{raw_pointer} + raw_size);
        hashed += raw_size;
    }
    std::free(order);

    // The certificate table is taken to be the last Size bytes of the data.
    const std::uint32_t cert_size = read_u32(image, layout.cert_entry + 4);
    const std::uint32_t total = hashed + cert_size;
    if (total < data_size) {
        hash(hashed, data_size - cert_size);
    } else if (total > data_size) {
        std::fprintf(stderr, "Invalid Data Size %" PRIu32 " bytes too small\n", total - data_size);
    }
    sha256_final(ctx, digest);
    return 0;
}

}  // namespace morvex

/*
 * Assembles PE32 or PE32+ images byte by byte from a `pe_recipe`, and gives tests helpers to patch
 * and check them. `offsets_of` decides where the NT headers, optional header, checksum,
 * certificate entry and section table fall, and `build_pe` writes at those same offsets, so a test
 * patching through them hits the fields that were built. The `put_u*` writers store little-endian
 * through `vector::at` and throw on an out-of-range offset. `sha256_ranges` computes an expected
 * digest with OpenSSL, and `to_hex` and `as_string` turn byte vectors into comparable strings.
 */
#include "pe_builder.h"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

namespace morvex_test {
namespace {

// The table ends at `section_table` plus the section count times this.
constexpr std::size_t k_section_header_size = 40;

// Deterministic filler from position and seed. The headers use seed 0 and section i uses seed i +
// 1, so different regions get different bytes.
std::uint8_t pattern(std::size_t i, std::uint32_t seed) {
    return static_cast<std::uint8_t>(((i + seed * 7919u) * 2654435761u) >> 13);
}

// Copies at most 8 bytes. Shorter names leave the rest of the slot as it was, which `build_pe` has
// zeroed.
void put_name(bytes& b, std::size_t off, const std::string& name) {
    for (std::size_t i = 0; i < 8 && i < name.size(); ++i) b[off + i] = static_cast<std::uint8_t>(name[i]);
}

}  // namespace

// `at()` throws `std::out_of_range` when `off + 1` is past the end.
void put_u16(bytes& b, std::size_t off, std::uint16_t v) {
    b.at(off) = static_cast<std::uint8_t>(v);
    b.at(off + 1) = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(bytes& b, std::size_t off, std::uint32_t v) {
    put_u16(b, off, static_cast<std::uint16_t>(v));
    put_u16(b, off + 2, static_cast<std::uint16_t>(v >> 16));
}

void put_u64(bytes& b, std::size_t off, std::uint64_t v) {
    put_u32(b, off, static_cast<std::uint32_t>(v));
    put_u32(b, off + 4, static_cast<std::uint32_t>(v >> 32));
}

// Without a DOS header the NT headers start at 0. The optional header follows the 4-byte signature
// and the 20-byte COFF header. For PE32+ with `nt` 0x80 this gives `optional` 0x98, `checksum`
// 0xD8, `cert_entry` 0x128 and `section_table` 0x98 + 240 = 0x188.
pe_offsets offsets_of(const pe_recipe& s) {
    pe_offsets o{};
    o.nt = s.dos_header ? s.nt_offset : 0;
    o.optional = o.nt + 24;
    o.checksum = o.nt + 88;
    o.cert_entry = o.optional + (s.pe32plus ? 144 : 128);
    const std::uint16_t optional_size = s.optional_size != 0 ? s.optional_size : (s.pe32plus ? 240 : 224);
    o.section_table = o.optional + optional_size;
    return o;
}

bytes build_pe(const pe_recipe& s) {
    const pe_offsets o = offsets_of(s);
    const std::size_t table_end = o.section_table + s.sections.size() * k_section_header_size;
    // The buffer reaches whichever is furthest: SizeOfHeaders, the end of the section table, or
    // the end of the certificate and relocation entries.
    std::size_t end = std::max<std::size_t>({s.header_size, table_end, o.cert_entry + 16});
    for (const auto& sec : s.sections) {
        if (sec.raw_size != 0) end = std::max<std::size_t>(end, std::size_t{sec.raw_pointer} + sec.raw_size);
    }
    // A `file_size` shorter than the layout still builds the full layout first, and the resize
    // below then cuts off its tail.
    const std::size_t file_size = s.file_size != 0 ? s.file_size : end;
    end = std::max(end, file_size);

    bytes b(end);
    for (std::size_t i = 0; i < end; ++i) b[i] = pattern(i, 0);
    // The NT headers through the section table are zeroed, so header fields not written below read
    // as 0.
    std::fill(b.begin() + static_cast<std::ptrdiff_t>(o.nt),
              b.begin() + static_cast<std::ptrdiff_t>(table_end), 0);
    if (s.dos_header) {
        std::fill(b.begin(), b.begin() + 64, 0);
        b[0] = 'M';
        b[1] = 'Z';
        put_u32(b, 0x3C, s.nt_offset);
    }

    // COFF file header.
    b[o.nt] = 'P';
    b[o.nt + 1] = 'E';
    put_u16(b, o.nt + 4, s.machine);
    put_u16(b, o.nt + 6, static_cast<std::uint16_t>(s.sections.size()));
    // SizeOfOptionalHeader is taken as the distance to the table, which equals `optional_size` or
    // its default.
    put_u16(b, o.nt + 20, static_cast<std::uint16_t>(o.section_table - o.optional));
    put_u16(b, o.nt + 22, s.characteristics);

    // Optional header; the directory sits 16 bytes further on in PE32+.
    const std::size_t opt = o.optional;
    const std::size_t wide = s.pe32plus ? 16 : 0;
    put_u16(b, opt, s.magic != 0 ? s.magic : (s.pe32plus ? 0x20B : 0x10B));
    put_u32(b, opt + 16, s.entry_point);
    if (s.pe32plus) {
        put_u64(b, opt + 24, s.image_base);
    } else {
        // In PE32 only the low 32 bits of `image_base` are kept.
        put_u32(b, opt + 28, static_cast<std::uint32_t>(s.image_base));
    }
    put_u32(b, opt + 32, 0x1000);  // SectionAlignment
    put_u32(b, opt + 36, s.file_alignment);
    put_u32(b, opt + 56, s.image_size);
    put_u32(b, opt + 60, s.header_size);
    put_u32(b, opt + 64, s.checksum);
    put_u16(b, opt + 68, s.subsystem);
    put_u32(b, opt + 92 + wide, s.directory_count);
    // The recipe's values fill this entry and the next one. A non-empty `certificate` overwrites
    // the first two words below.
    put_u32(b, o.cert_entry, s.cert_address);
    put_u32(b, o.cert_entry + 4, s.cert_size);
    put_u32(b, o.cert_entry + 8, s.reloc_rva);
    put_u32(b, o.cert_entry + 12, s.reloc_size);

    for (std::size_t i = 0; i < s.sections.size(); ++i) {
        const pe_section& sec = s.sections[i];
        const std::size_t h = o.section_table + i * k_section_header_size;
        put_name(b, h, sec.name);
        put_u32(b, h + 8, sec.raw_size);                                   // VirtualSize
        // One 0x1000 step per section index, whatever the section's size.
        put_u32(b, h + 12, static_cast<std::uint32_t>(0x1000 * (i + 1)));  // VirtualAddress
        put_u32(b, h + 16, sec.raw_size);
        put_u32(b, h + 20, sec.raw_pointer);
        put_u32(b, h + 36, 0x40000040);  // initialised data, readable
    }
    // Contents are written after all headers, so a section placed over the headers overwrites
    // them.
    for (std::size_t i = 0; i < s.sections.size(); ++i) {
        const pe_section& sec = s.sections[i];
        for (std::size_t k = 0; k < sec.raw_size; ++k) {
            b[sec.raw_pointer + k] = pattern(k, static_cast<std::uint32_t>(i + 1));
        }
    }
    b.resize(file_size);

    if (!s.certificate.empty()) {
        // Rounds up to a multiple of 8, e.g. 0x805 becomes 0x808. The entry then points at the
        // table's start and gives its length.
        b.resize((b.size() + 7) & ~std::size_t{7}, 0);
        put_u32(b, o.cert_entry, static_cast<std::uint32_t>(b.size()));
        put_u32(b, o.cert_entry + 4, static_cast<std::uint32_t>(s.certificate.size()));
        b.insert(b.end(), s.certificate.begin(), s.certificate.end());
    }
    return b;
}

bytes padded_buffer(const bytes& file) {
    bytes b = file;
    // Rounds up to 4096, e.g. 0x801 becomes 0x1000. A multiple of 4096, or 0, stays as it is.
    b.resize((file.size() + 4095) & ~std::size_t{4095}, 0);
    return b;
}

// Each range is copied into a zero-filled buffer first, so bytes past `b`'s end hash as zeros. An
// empty range adds nothing.
bytes sha256_ranges(const bytes& b, const std::vector<std::pair<std::size_t, std::size_t>>& ranges) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("EVP_DigestInit_ex");
    for (const auto& [from, to] : ranges) {
        if (to < from) throw std::logic_error("range ends before it starts");
        bytes part(to - from, 0);
        for (std::size_t i = from; i < to && i < b.size(); ++i) part[i - from] = b[i];
        EVP_DigestUpdate(ctx, part.data(), part.size());
    }
    bytes md(32);
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, md.data(), &len);
    EVP_MD_CTX_free(ctx);
    return md;
}

// Two lowercase digits per byte, high nibble first.
std::string to_hex(const bytes& b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

std::string as_string(const bytes& b) {
    return std::string(b.begin(), b.end());
}

}  // namespace morvex_test

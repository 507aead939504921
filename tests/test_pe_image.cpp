// Header reader and image digest, on images built in memory. Expected digests
// come from OpenSSL over byte ranges listed by hand.

#include "morvex/pe_image.h"
#include "pe_builder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

namespace {

using morvex::pe_image_layout;
using namespace morvex_test;
using ranges = std::vector<std::pair<std::size_t, std::size_t>>;

// Every field gets a different nonzero value, so a refusal that writes even one field of the
// record shows up when compared through fields().
constexpr pe_image_layout k_sentinel = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

// All eleven fields as one tuple, in the order the record is brace-initialised below, so a single
// EXPECT_EQ compares whole records.
auto fields(const pe_image_layout& l) {
    return std::tuple(l.image_base, l.image_size, l.entry_point, l.header_size, l.section_count,
                      l.file_alignment, l.section_table, l.reloc_entry, l.cert_entry, l.directory_count,
                      l.nt_headers);
}

// What one call to the reader gave: its return code, everything it printed to stderr, and the
// record it may have filled.
struct read_outcome {
    int code;
    std::string err;
    pe_image_layout layout;
};

// The record starts as k_sentinel, so refusals can be checked for leaving it alone. stderr is
// captured around the call because the reader prints its reason for refusing there, and the cases
// compare that text exactly. The size is passed apart from the buffer because the buffer may be
// longer than the file it holds.
read_outcome read_headers(const bytes& buffer, std::uint32_t size) {
    read_outcome r{0, {}, k_sentinel};
    testing::internal::CaptureStderr();
    r.code = morvex::pe_read_headers(r.layout, buffer, size);
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

// PE32+, DOS header, NT headers at 0x80 (CheckSum 0xD8, certificate entry
// 0x128), SizeOfHeaders 0x400, two sections up to 0x800.
pe_recipe base_recipe() {
    // Raw data at 0x400 and 0x600, 0x200 bytes each, so the file's data ends at 0x800. Most bounds
    // in the cases below are measured against that size.
    pe_recipe s;
    s.sections = {{0x400, 0x200, ".text"}, {0x600, 0x200, ".reloc"}};
    return s;
}

// Writes `count` raw section headers from the table on and sets NumberOfSections.
void put_sections(bytes& b, const pe_recipe& s, std::uint16_t count, std::uint32_t pointer,
                  std::uint32_t size) {
    // NumberOfSections is the u16 at offset 6 of the NT headers. In each 40-byte section header,
    // SizeOfRawData is at 16 and PointerToRawData is at 20. Every header gets the same pointer and
    // size, so the table can claim far more raw data in total than the file holds.
    const pe_offsets o = offsets_of(s);
    put_u16(b, o.nt + 6, count);
    for (std::size_t i = 0; i < count; ++i) {
        put_u32(b, o.section_table + i * 40 + 16, size);
        put_u32(b, o.section_table + i * 40 + 20, pointer);
    }
}

// Each message is compared with its trailing newline, so the reader must print exactly one line
// per refusal.
const std::string k_unsupported = "Unsupported image type\n";
const std::string k_stripped = "Unsupported image - Relocations have been stripped\n";
const std::string k_magic = "Only IA32 or X64 images supported\n";
const std::string k_security = "Malformed security header\n";
const std::string k_short_headers = "Malformed header size - Ends inside the data directory\n";
const std::string k_long_headers = "Malformed header size - Larger than the image\n";
const std::string k_table_past = "Malformed section table - Runs past the end of the image\n";
const std::string k_raw_past = "Malformed section - Raw data runs past the end of the image\n";
const std::string k_too_much = "Malformed section table - Too much data to hash\n";

struct header_case {
    const char* name;
    std::function<void(pe_recipe&)> change_recipe;  // before building
    std::function<void(bytes&)> change_file;        // after building, before padding
    int code;
    std::string err;
};

TEST(PeReadHeaders, OneFieldChangedPerRow) {
    const pe_offsets o = offsets_of(base_recipe());
    auto no_recipe_change = [](pe_recipe&) {};
    auto none_file = [](bytes&) {};
    const std::vector<header_case> cases = {
        {"base image", no_recipe_change, none_file, 0, ""},
        {"text file", no_recipe_change,
         [](bytes& b) {
             // Replaces the whole image with 7 bytes of text, too short even for a DOS header.
             b.assign({'h', 'i', ',', ' ', 'P', 'E', '\n'});
         },
         3, k_unsupported},
        {"MZ with e_lfanew 0", no_recipe_change, [](bytes& b) { put_u32(b, 0x3C, 0); }, 3, k_unsupported},
        {"e_lfanew leads to a second MZ", no_recipe_change,
         [](bytes& b) {
             // e_lfanew now points to 0x700, inside .reloc's data, where a second MZ header points
             // back to the real headers at 0x80. The row expects a refusal, so what e_lfanew
             // reaches must itself carry the PE signature.
             put_u32(b, 0x3C, 0x700);
             b[0x700] = 'M';
             b[0x701] = 'Z';
             put_u32(b, 0x73C, 0x80);
         },
         3, k_unsupported},
        {"e_lfanew past the buffer", no_recipe_change, [](bytes& b) { put_u32(b, 0x3C, 0x1000); }, 3,
         k_unsupported},
        {"e_lfanew 0xFFFFFFFF", no_recipe_change, [](bytes& b) { put_u32(b, 0x3C, 0xFFFFFFFF); }, 3,
         k_unsupported},
        {"optional header runs past the buffer", no_recipe_change,
         [](bytes& b) {
             // Headers at 0xFD0 with a 'PE' signature, Characteristics 0 and the PE32+ magic all
             // fit inside the 0xFF0 bytes. The optional header starts at 0xFE8, though, and has
             // only 8 bytes left before the size, so the reader must refuse before it reads the
             // rest.
             b.resize(0xFF0);
             put_u32(b, 0x3C, 0xFD0);
             b[0xFD0] = 'P';
             b[0xFD1] = 'E';
             put_u16(b, 0xFD0 + 22, 0);
             put_u16(b, 0xFD0 + 24, 0x20B);
         },
         3, k_unsupported},
        {"bad signature beats stripped relocations", no_recipe_change,
         [o](bytes& b) {
             // Characteristics 0x23 has the relocations-stripped bit set, but the broken signature
             // is reported instead, so the signature is checked first.
             b[o.nt + 1] = 'X';
             put_u16(b, o.nt + 22, 0x23);
         },
         3, k_unsupported},
        {"relocations stripped", [](pe_recipe& s) { s.characteristics = 0x23; }, none_file, 3, k_stripped},
        {"stripped beats a bad magic",
         [](pe_recipe& s) {
             // Both the stripped bit and a bad magic are set. The stripped message wins, which
             // fixes the order of these two checks.
             s.characteristics = 0x23;
             s.magic = 0x107;
         },
         none_file, 3, k_stripped},
        {"magic 0x107", [](pe_recipe& s) { s.magic = 0x107; }, none_file, 3, k_magic},
        {"magic 0x20C", [](pe_recipe& s) { s.magic = 0x20C; }, none_file, 3, k_magic},
        {"ARM64 machine", [](pe_recipe& s) { s.machine = 0xAA64; }, none_file, 0, ""},
        {"signature PE followed by nonzero bytes", no_recipe_change,
         [o](bytes& b) {
             // Accepted: only the first two bytes of the four-byte signature are compared.
             b[o.nt + 2] = 'x';
             b[o.nt + 3] = 'y';
         },
         0, ""},
        {"four data directories", [](pe_recipe& s) { s.directory_count = 4; }, none_file, 0, ""},
        // The certificate table is held against the file (0x800 bytes).
        {"table ends at the file's end",
         [](pe_recipe& s) {
             // 0x700 + 0x100 = 0x800, exactly the file's end, so the table is accepted. The next
             // row ends at 0x801 and is refused with code 2.
             s.cert_address = 0x700;
             s.cert_size = 0x100;
         },
         none_file, 0, ""},
        {"table one byte past the file",
         [](pe_recipe& s) {
             s.cert_address = 0x700;
             s.cert_size = 0x101;
         },
         none_file, 2, k_security},
        {"empty table at the file's end", [](pe_recipe& s) { s.cert_address = 0x800; }, none_file, 0, ""},
        // A file of 0x803 bytes: the table is held against those, not against the 0x808 of the data.
        {"table ends at the end of a file of odd size",
         [](pe_recipe& s) {
             // The data size is the file size rounded up to 8: 0x803 gives 0x808. The table must
             // still end within the 0x803 real bytes: 0x700 + 0x103 passes, and 0x700 + 0x104 =
             // 0x804 fails even though it lies inside 0x808.
             s.file_size = 0x803;
             s.cert_address = 0x700;
             s.cert_size = 0x103;
         },
         none_file, 0, ""},
        {"table one byte past a file of odd size, inside the data",
         [](pe_recipe& s) {
             s.file_size = 0x803;
             s.cert_address = 0x700;
             s.cert_size = 0x104;
         },
         none_file, 2, k_security},
        {"address one past the file", [](pe_recipe& s) { s.cert_address = 0x801; }, none_file, 2, k_security},
        {"address with the top bit set", [](pe_recipe& s) { s.cert_address = 0x80000000; }, none_file, 2,
         k_security},
        {"sum that wraps 32 bits",
         [](pe_recipe& s) {
             // 8 + 0xFFFFFFFC wraps to 4 in 32 bits, which a plain 32-bit compare would pass. The
             // row expects code 2, so the sum must be checked without wrapping.
             s.cert_address = 8;
             s.cert_size = 0xFFFFFFFC;
         },
         none_file, 2, k_security},
        {"SizeOfImage 0, no table", [](pe_recipe& s) { s.image_size = 0; }, none_file, 0, ""},
        {"table beyond SizeOfImage",
         [](pe_recipe& s) {
             // SizeOfImage 0x100 is far below the table's end at 0x800, yet the image is accepted.
             // The table is bounded by the file, not by SizeOfImage.
             s.image_size = 0x100;
             s.cert_address = 0x780;
             s.cert_size = 0x80;
         },
         none_file, 0, ""},
        {"SizeOfHeaders ends inside the certificate entry",
         [o](pe_recipe& s) { s.header_size = static_cast<std::uint32_t>(o.cert_entry + 7); }, none_file, 4,
         k_short_headers},
        {"SizeOfHeaders just past the certificate entry",
         [o](pe_recipe& s) { s.header_size = static_cast<std::uint32_t>(o.cert_entry + 8); }, none_file, 0,
         ""},
        {"SizeOfHeaders 0", [](pe_recipe& s) { s.header_size = 0; }, none_file, 4, k_short_headers},
        {"SizeOfHeaders at the data size",
         [](pe_recipe& s) {
             // With a file of 0x803 bytes, SizeOfHeaders may reach the rounded data size 0x808.
             // The next row, at 0x809, is refused as larger than the image.
             s.file_size = 0x803;
             s.header_size = 0x808;
         },
         none_file, 0, ""},
        {"SizeOfHeaders past the data size",
         [](pe_recipe& s) {
             s.file_size = 0x803;
             s.header_size = 0x809;
         },
         none_file, 4, k_long_headers},
        {"65535 sections", no_recipe_change, [o](bytes& b) { put_u16(b, o.nt + 6, 0xFFFF); }, 4,
         k_table_past},
        {"section table ends at the data size", no_recipe_change,
         [o](bytes& b) {
             // SizeOfOptionalHeader (NT + 20) moves the section table so that its two 40-byte
             // headers end exactly at 0x800. Those last 80 bytes are zeroed so that both headers
             // describe empty sections and no raw-data check can fail instead.
             put_u16(b, o.nt + 20, static_cast<std::uint16_t>(0x800 - 80 - o.optional));
             std::fill(b.end() - 80, b.end(), 0);
         },
         0, ""},
        {"section table one byte past the data", no_recipe_change,
         [o](bytes& b) {
             // Shifted one byte later, the table ends at 0x801. Only 79 bytes are zeroed, so the
             // table's first byte stays part of the data.
             put_u16(b, o.nt + 20, static_cast<std::uint16_t>(0x800 - 79 - o.optional));
             std::fill(b.end() - 79, b.end(), 0);
         },
         4, k_table_past},
        // A file of 0x803 bytes: the table is held against the data size 0x808, zero tail included.
        {"section table ends at the data size, past a file of odd size",
         [](pe_recipe& s) { s.file_size = 0x803; },
         [o](bytes& b) {
             // The file is 0x803 bytes, so the table's last 5 bytes come from the zero tail of
             // padded_buffer. Only the 75 bytes inside the file need zeroing.
             put_u16(b, o.nt + 20, static_cast<std::uint16_t>(0x808 - 80 - o.optional));
             std::fill(b.end() - 75, b.end(), 0);
         },
         0, ""},
        {"section table one byte past the data size of a file of odd size",
         [](pe_recipe& s) { s.file_size = 0x803; },
         [o](bytes& b) {
             // Same as above, one byte further: the table ends at 0x809, past the data size 0x808.
             put_u16(b, o.nt + 20, static_cast<std::uint16_t>(0x808 - 79 - o.optional));
             std::fill(b.end() - 74, b.end(), 0);
         },
         4, k_table_past},
        // Nothing of an empty table is read, so where it would lie does not matter.
        {"no sections, table placed past the data", [](pe_recipe& s) { s.sections.clear(); },
         [o](bytes& b) {
             // Zero sections, and an optional-header size that would put the table past the data.
             // The image is accepted, because a table with no entries is never bounds-checked.
             put_u16(b, o.nt + 6, 0);
             put_u16(b, o.nt + 20, 0xFFF0);
         },
         0, ""},
        {"raw data one byte past the data",
         [](pe_recipe& s) {
             // The second section now ends at 0x801. file_size pins the file at 0x800, so the data
             // size stays 0x800 and the row expects code 4.
             s.sections[1].raw_size = 0x201;
             s.file_size = 0x800;
         },
         none_file, 4, k_raw_past},
        {"raw data in the zero tail up to the data size", [](pe_recipe& s) { s.file_size = 0x7F9; },
         none_file, 0, ""},
        {"raw pointer near 2^32", no_recipe_change,
         [o](bytes& b) { put_u32(b, o.section_table + 40 + 20, 0xFFFFFFF0); }, 4, k_raw_past},
        {"empty section with its pointer past the data", no_recipe_change,
         [o](bytes& b) {
             // With SizeOfRawData 0, the pointer near 2^32 is not checked, so empty sections may
             // point anywhere. The row above keeps size 0x200 at the same pointer and is refused,
             // so the pointer plus size must not wrap past the check.
             put_u32(b, o.section_table + 40 + 16, 0);
             put_u32(b, o.section_table + 40 + 20, 0xFFFFFFF0);
         },
         0, ""},
    };
    // Each row starts from a fresh base recipe, then its recipe change, the build, and its file
    // change, in that order. File changes therefore see the built layout.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pe_recipe s = base_recipe();
        c.change_recipe(s);
        bytes file = build_pe(s);
        c.change_file(file);
        // The buffer is zero-padded past the file, but the size passed is the file's own. This is
        // how the zero-tail rows reach bytes beyond the file.
        const read_outcome r = read_headers(padded_buffer(file), static_cast<std::uint32_t>(file.size()));
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.err, c.err);
        // Code 3 refusals come before anything is stored. Codes 2 and 4 come later, so like a
        // success they must already have filled nt_headers and cert_entry.
        if (c.code == 3) {
            EXPECT_EQ(fields(r.layout), fields(k_sentinel)) << "record written on refusal";
        } else {
            EXPECT_EQ(r.layout.nt_headers, o.nt);
            EXPECT_EQ(r.layout.cert_entry, o.cert_entry);
        }
    }
}

// The count after the sections plus the table's Size must stay below 2^32:
// 1023 sections of 4 MiB each over the same bytes, plus the headers.
TEST(PeReadHeaders, CountPlusCertificateSizeBelow2To32) {
    // 4 MiB of data and 64 KiB of headers. No sections are built; put_sections writes raw headers
    // over the built bytes instead.
    constexpr std::uint32_t data = 0x400000;
    constexpr std::uint32_t headers = 0x10000;
    pe_recipe s = base_recipe();
    s.sections.clear();
    s.header_size = headers;
    s.file_size = data;
    const pe_offsets o = offsets_of(s);
    const bytes built = build_pe(s);
    struct row {
        std::uint16_t sections;
        std::uint32_t cert_size;
        int code;
        std::string err;
    };
    // 1023 * 0x400000 + 0x10000 = 0xFFC10000; 0x3EFFFF more is 2^32 - 1.
    const std::vector<row> rows = {
        {1023, 0x3EFFFF, 0, ""},
        {1023, 0x3F0000, 4, k_too_much},
        {1024, 0, 4, k_too_much},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.sections << " sections, Size " << r.cert_size);
        bytes b = built;
        // Every section claims the whole 4 MiB from offset 0. Each one fits in the data, but the
        // running count grows by 0x400000 per section.
        put_sections(b, s, r.sections, 0, data);
        // The table is placed so that it ends exactly at the data's end. Its own bounds check
        // passes, and only the sum with the count can fail.
        put_u32(b, o.cert_entry, data - r.cert_size);
        put_u32(b, o.cert_entry + 4, r.cert_size);
        // The unpadded buffer is used, since the file is already exactly the data size, a multiple
        // of 8. For 1024 sections the count alone is 2^32 + 0x10000, so even Size 0 overflows.
        const read_outcome out = read_headers(b, data);
        EXPECT_EQ(out.code, r.code);
        EXPECT_EQ(out.err, r.err);
    }
}

TEST(PeReadHeaders, BuffersTooShortForTheFirstFields) {
    // All too short to read: the 63-byte buffer starts with MZ but stops one byte before e_lfanew
    // at 0x3C..0x40 is complete. The PE buffer has nothing after its signature.
    const std::vector<bytes> buffers = {{}, {'M'}, {'M', 'Z'}, {'P', 'E', 0, 0}, bytes(63, 0)};
    for (const bytes& b : buffers) {
        SCOPED_TRACE(b.size());
        bytes image = b;
        if (image.size() == 63) {
            image[0] = 'M';
            image[1] = 'Z';
        }
        const read_outcome r = read_headers(image, static_cast<std::uint32_t>(image.size()));
        EXPECT_EQ(r.code, 3);
        EXPECT_EQ(r.err, k_unsupported);
        EXPECT_EQ(fields(r.layout), fields(k_sentinel));
    }
}

TEST(PeReadHeaders, RefusesASizeThatWouldWrapAndAShortBuffer) {
    const bytes image = padded_buffer(build_pe(base_recipe()));
    // 0xFFFFFFF9 is past the limit of 2^32 - 8, and rounding it up to 8 would wrap. 0x1001 rounds
    // up to 0x1008, more than the padded buffer of the 0x800-byte base image.
    for (const std::uint32_t size : {0xFFFFFFF9u, 0xFFFFFFFFu, 0x1001u}) {
        SCOPED_TRACE(size);
        const read_outcome r = read_headers(image, size);
        EXPECT_EQ(r.code, 4);
        EXPECT_EQ(r.err, "Malformed image - Size past its buffer or 2^32 - 8 bytes\n");
    }
}

TEST(PeReadHeaders, FillsTheRecordForBothMagics) {
    struct row {
        const char* name;
        bool pe32plus;
        bool dos_header;
        std::uint32_t nt_offset;
        std::uint64_t image_base;
        std::uint64_t expected_base;
        // Offset of the certificate entry from the optional header's start: 144 for PE32+ and 128
        // for PE32. These are directory index 4 of 8-byte entries, with the base relocation entry
        // 8 bytes later.
        std::size_t cert_from_optional;
    };
    const std::vector<row> rows = {
        {"PE32+ behind a DOS header", true, true, 0x80, 0xFEDCBA9876543210, 0xFEDCBA9876543210, 144},
        {"PE32 behind a DOS header", false, true, 0x80, 0xFEDCBA9876543210, 0x76543210, 128},
        {"PE32+ at the first byte", true, false, 0, 0x400000, 0x400000, 144},
        {"PE32 at the first byte", false, false, 0, 0x10000, 0x10000, 128},
        {"PE32+ at e_lfanew 0x10000", true, true, 0x10000, 0x1000, 0x1000, 144},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        pe_recipe s;
        s.pe32plus = r.pe32plus;
        s.dos_header = r.dos_header;
        s.nt_offset = r.nt_offset;
        s.image_base = r.image_base;
        s.entry_point = 0x2345;
        s.file_alignment = 0x80;
        s.image_size = 0x6789;
        s.header_size = r.nt_offset + 0x400;
        s.directory_count = 6;
        s.optional_size = 0x1F0;  // not the standard size: the table follows this field
        // Three sections, the last of them empty, so section_count counts entries, not sections
        // with data.
        s.sections = {{s.header_size, 0x40}, {s.header_size + 0x40, 0x40}, {s.header_size + 0x80, 0}};
        const bytes file = build_pe(s);
        const read_outcome out = read_headers(padded_buffer(file), static_cast<std::uint32_t>(file.size()));
        ASSERT_EQ(out.code, 0) << out.err;
        EXPECT_EQ(out.err, "");
        // Multiplying by the bool gives 0 without a DOS header: the NT headers then start at byte
        // 0, whatever nt_offset says.
        const std::size_t nt = r.nt_offset * r.dos_header;
        // The section table lies 24 bytes past the NT headers plus SizeOfOptionalHeader (0x1F0
        // here), not at the end of the six directories.
        const pe_image_layout want = {r.expected_base,
                                      0x6789,
                                      0x2345,
                                      r.nt_offset + 0x400u,
                                      3,
                                      0x80,
                                      nt + 24 + 0x1F0,
                                      nt + 24 + r.cert_from_optional + 8,
                                      nt + 24 + r.cert_from_optional,
                                      6,
                                      nt};
        EXPECT_EQ(fields(out.layout), fields(want));
    }
}

struct digest_outcome {
    int code;
    std::string err;
    bytes digest;
};

digest_outcome digest_of(const bytes& file) {
    const bytes buffer = padded_buffer(file);
    // The digest starts as 32 bytes of 0xEE, so a refusal can be checked for writing nothing. The
    // buffer is padded, but the size passed is the file's.
    digest_outcome r{0, {}, bytes(32, 0xEE)};
    testing::internal::CaptureStderr();
    r.code = morvex::pe_image_digest(buffer, static_cast<std::uint32_t>(file.size()), r.digest.data());
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

struct digest_case {
    const char* name;
    pe_recipe recipe;
    // The whole digest is the SHA-256 of these ranges joined in order. A range may repeat bytes,
    // or fall in the zero tail past the file.
    ranges hashed;  // half-open, in order; past the file's end reads zero
    std::string err;
};

// Base recipe with one change applied, so each case states only what differs.
pe_recipe with(std::function<void(pe_recipe&)> f) {
    pe_recipe s = base_recipe();
    f(s);
    return s;
}

// Headers of the base PE32+ image without CheckSum (0xD8) and the
// certificate entry (0x128), up to SizeOfHeaders 0x400.
const ranges k_headers = {{0, 0xD8}, {0xDC, 0x128}, {0x130, 0x400}};

// Joins two range lists, keeping order. a is taken by value, so the shared k_headers stays as it
// is.
ranges operator+(ranges a, const ranges& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(PeImageDigest, HashesTheListedRanges) {
    const std::vector<digest_case> cases = {
        {"three sections out of order, size not a multiple of 8", with([](pe_recipe& s) {
             // Sections are hashed by ascending raw pointer: B, A, then the empty C, which adds
             // nothing. The data is rounded up from 0x803 to 0x808, and the zero tail 0x800..0x808
             // is hashed last.
             s.file_size = 0x803;
             s.sections = {{0x600, 0x200, "A"}, {0x400, 0x200, "B"}, {0x700, 0, "C"}};
         }),
         k_headers + ranges{{0x400, 0x600}, {0x600, 0x800}, {0x800, 0x808}}, ""},
        {"the same as PE32",
         with([](pe_recipe& s) {
             // In PE32 the directories start 16 bytes earlier, so the certificate entry moves to
             // 0x118..0x120. CheckSum stays at 0xD8.
             s.pe32plus = false;
             s.file_size = 0x803;
             s.sections = {{0x600, 0x200, "A"}, {0x400, 0x200, "B"}, {0x700, 0, "C"}};
         }),
         {{0, 0xD8}, {0xDC, 0x118}, {0x120, 0x400}, {0x400, 0x600}, {0x600, 0x800}, {0x800, 0x808}},
         ""},
        {"no DOS header",
         with([](pe_recipe& s) { s.dos_header = false; }),
         {{0, 88}, {92, 168}, {176, 0x400}, {0x400, 0x600}, {0x600, 0x800}},
         ""},
        {"no sections", with([](pe_recipe& s) {
             // With no sections, everything after SizeOfHeaders up to the data size is one
             // trailing range.
             s.sections.clear();
             s.file_size = 0x500;
         }),
         k_headers + ranges{{0x400, 0x500}}, ""},
        {"equal offsets keep table order, a smaller one inside the headers goes first",
         with([](pe_recipe& s) {
             s.file_size = 0x800;
             // Sorted by pointer with equal offsets kept in table order: Z, X, Y. Z's range
             // 0x300..0x400 lies inside the headers and is hashed a second time. The count is
             // 0x400 + 0x100 + 0x80 + 0x100 = 0x680.
             s.sections = {{0x500, 0x100, "X"}, {0x500, 0x80, "Y"}, {0x300, 0x100, "Z"}};
         }),
         // The count is 0x400 + 0x280: the trailing range starts there, not after the last section.
         k_headers + ranges{{0x300, 0x400}, {0x500, 0x600}, {0x500, 0x580}, {0x680, 0x800}}, ""},
        {"an empty section past the data adds nothing", with([](pe_recipe& s) {
             // Its size is 0, so this far-off pointer adds no range and no error.
             s.sections.push_back({0xFFFFFF00, 0, "E"});
         }),
         k_headers + ranges{{0x400, 0x600}, {0x600, 0x800}}, ""},
        {"signed, table right after the sections",
         with([](pe_recipe& s) { s.certificate = bytes(0x100, 0xCE); }),
         k_headers + ranges{{0x400, 0x600}, {0x600, 0x800}}, ""},
        {"signed, gap before the table is hashed", with([](pe_recipe& s) {
             // The trailing range runs from the count to the data size minus the table's Size.
             // Here that is 0x910 - 0x100 = 0x810. In the next case it is 0x908 - 0x103 = 0x805,
             // which takes in the table's first 5 bytes.
             s.file_size = 0x810;
             s.certificate = bytes(0x100, 0xCE);
         }),
         k_headers + ranges{{0x400, 0x600}, {0x600, 0x800}, {0x800, 0x810}}, ""},
        {"table Size not a multiple of 8 takes its first bytes",
         with([](pe_recipe& s) { s.certificate = bytes(0x103, 0xCE); }),
         k_headers + ranges{{0x400, 0x600}, {0x600, 0x800}, {0x800, 0x805}}, ""},
        {"data short of the count plus the table", with([](pe_recipe& s) {
             // The count 0x400 + 0xB00 = 0xF00 plus Size 0x180 is 0x1080, which is 0x80 = 128
             // bytes past the 0x1000 of data. The digest still succeeds, after a warning, and
             // hashes up to the count only.
             s.file_size = 0x1000;
             s.sections = {{0x400, 0xB00}};
             s.cert_address = 0xE80;
             s.cert_size = 0x180;
         }),
         k_headers + ranges{{0x400, 0xF00}}, "Invalid Data Size 128 bytes too small\n"},
        {"overlapping sections are hashed and counted twice", with([](pe_recipe& s) {
             s.file_size = 0x1000;
             // Two copies of 0x400..0xC00 make the count 0x400 + 0x800 + 0x800 = 0x1400, which is
             // 0x400 = 1024 bytes past the data.
             s.sections = {{0x400, 0x800}, {0x400, 0x800}};
         }),
         k_headers + ranges{{0x400, 0xC00}, {0x400, 0xC00}}, "Invalid Data Size 1024 bytes too small\n"},
        {"SizeOfHeaders just past the certificate entry", with([](pe_recipe& s) {
             // The headers end at 0x130, so nothing of them is hashed past the certificate entry.
             // The section covers 0x200..0x400, and the trailing range starts at the count 0x130 +
             // 0x200 = 0x330.
             s.header_size = 0x130;
             s.file_size = 0x400;
             s.sections = {{0x200, 0x200}};
         }),
         ranges{{0, 0xD8}, {0xDC, 0x128}, {0x200, 0x400}, {0x330, 0x400}}, ""},
        {"fewer than five directory entries", with([](pe_recipe& s) { s.directory_count = 2; }),
         k_headers + ranges{{0x400, 0x600}, {0x600, 0x800}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes file = build_pe(c.recipe);
        const digest_outcome r = digest_of(file);
        // Warnings go to stderr but do not change the return code, so every case must succeed and
        // its err holds only the warning text.
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(to_hex(r.digest), to_hex(sha256_ranges(file, c.hashed)));
    }
}

TEST(PeImageDigest, SignedImageAndItsUnsignedTwinAgree) {
    pe_recipe unsigned_recipe = base_recipe();
    // Signing pads the file to a multiple of 8 before appending the table. The unsigned file's
    // data size is also rounded to 0x800, so both hash the same zero bytes 0x7FB..0x800.
    unsigned_recipe.sections[1].raw_size = 0x1FB;  // the file ends at 0x7FB; a signer pads to 0x800
    pe_recipe signed_recipe = unsigned_recipe;
    // CheckSum is left out of the digest, so changing it must not change the result.
    signed_recipe.checksum = 0x12345678;  // a signer rewrites the CheckSum too
    signed_recipe.certificate = bytes(0x5A8, 0x30);
    const bytes unsigned_file = build_pe(unsigned_recipe);
    const bytes signed_file = build_pe(signed_recipe);
    // Confirms build_pe padded to 0x800 before the 0x5A8-byte table, as a signer would.
    ASSERT_EQ(signed_file.size(), 0x800u + 0x5A8u);

    const digest_outcome u = digest_of(unsigned_file);
    const digest_outcome s = digest_of(signed_file);
    ASSERT_EQ(u.code, 0);
    ASSERT_EQ(s.code, 0);
    EXPECT_EQ(to_hex(u.digest), to_hex(s.digest));
    EXPECT_EQ(to_hex(u.digest),
              to_hex(sha256_ranges(unsigned_file,
                                   k_headers + ranges{{0x400, 0x600}, {0x600, 0x7FB}, {0x7FB, 0x800}})));
}

// The worst case for ordering: every section header before a smaller offset.
TEST(PeImageDigest, MaximumSectionsInDescendingOrder) {
    constexpr std::uint32_t n = 0xFFFF;
    pe_recipe s = base_recipe();
    const pe_offsets o = offsets_of(s);
    // Rounds the end of a 0xFFFF-entry section table up to a multiple of 0x1000.
    s.header_size = static_cast<std::uint32_t>((o.section_table + n * 40 + 0xFFF) & ~0xFFFu);
    s.sections.clear();
    // Entry i gets the pointer header_size + n - 1 - i, so pointers fall down the table and
    // sorting must reverse all of them.
    for (std::uint32_t i = 0; i < n; ++i) s.sections.push_back({s.header_size + (n - 1 - i), 1, "S"});
    const bytes file = build_pe(s);  // ends at header_size + n, 7 bytes short of a multiple of 8

    ranges hashed = {{0, 0xD8}, {0xDC, 0x128}, {0x130, s.header_size}};
    for (std::uint32_t k = 0; k < n; ++k) hashed.push_back({s.header_size + k, s.header_size + k + 1});
    // The file size is header_size + 0xFFFF, one byte below a multiple of 8. The data size is
    // therefore one byte longer, and that zero byte is the trailing range.
    hashed.push_back({s.header_size + n, s.header_size + n + 1});
    const digest_outcome r = digest_of(file);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(to_hex(r.digest), to_hex(sha256_ranges(file, hashed)));
}

TEST(PeImageDigest, RefusalLeavesTheDigestUntouched) {
    struct row {
        const char* name;
        std::function<void(bytes&)> change;
        int code;
        std::string err;
    };
    const pe_offsets o = offsets_of(base_recipe());
    const std::vector<row> rows = {
        {"not an image", [](bytes& b) { b.assign(10, 'x'); }, 3, k_unsupported},
        {"table past the file", [o](bytes& b) { put_u32(b, o.cert_entry, 0x900); }, 2, k_security},
        {"raw data past the data", [o](bytes& b) { put_u32(b, o.section_table + 16, 0x1000); }, 4,
         k_raw_past},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        bytes file = build_pe(base_recipe());
        r.change(file);
        const digest_outcome out = digest_of(file);
        EXPECT_EQ(out.code, r.code);
        // After the reader's own message, the digest adds its own line when header reading fails.
        EXPECT_EQ(out.err, r.err + "Failed to read header\n");
        EXPECT_EQ(out.digest, bytes(32, 0xEE));
    }
}

}  // namespace

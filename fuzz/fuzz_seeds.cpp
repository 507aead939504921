// Writes starting images for fuzz_pe_digest into the directory named on the
// command line: the test image builder's shapes, valid and just outside the
// limits, so that the fuzzer starts from deep inside the digest.
#include <cstdio>
#include <string>
#include <vector>

#include "pe_builder.h"

using namespace morvex_test;

namespace {

// Three sections on default headers; a flag picks PE32+ or PE32.
pe_recipe two_sections(bool pe32plus) {
    pe_recipe s;
    s.pe32plus = pe32plus;
    s.sections = {{0x600, 0x200, ".text"}, {0x400, 0x200, ".data"}, {0x700, 0, ".bss"}};
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        // Exit status 2 for wrong usage, 1 for a file that could not be written.
        return 2;
    }
    std::vector<std::pair<std::string, pe_recipe>> seeds;

    seeds.emplace_back("pe32plus", two_sections(true));
    seeds.emplace_back("pe32", two_sections(false));

    pe_recipe bare = two_sections(true);
    bare.dos_header = false;
    // Same image with the DOS header left out.
    seeds.emplace_back("no_dos_header", bare);

    pe_recipe signed_image = two_sections(true);
    signed_image.certificate = bytes(0x31, 0x5c);
    seeds.emplace_back("signed", signed_image);

    pe_recipe no_sections;
    no_sections.pe32plus = false;
    // A PE32 image with an empty section list and a file size of 0x403, which is not a multiple of
    // 8.
    no_sections.file_size = 0x403;
    seeds.emplace_back("no_sections", no_sections);

    pe_recipe overlap;
    overlap.sections = {{0x400, 0x800, "a"}, {0x400, 0x800, "b"}};
    // Both sections carry the same values, 0x400 and 0x800, so they cover the same span.
    overlap.file_size = 0x1000;
    seeds.emplace_back("overlapping_sections", overlap);

    pe_recipe many;
    many.header_size = 0x600;
    // The first field runs from 0x770 down to 0x600 in steps of 0x10, so the table lists sections
    // in descending order, and the last one equals header_size.
    for (std::uint32_t i = 0; i < 24; ++i) many.sections.push_back({0x600 + (23 - i) * 0x10, 0x10, "s"});
    seeds.emplace_back("many_sections", many);

    pe_recipe tight = two_sections(false);
    // Headers end 8 bytes past the certificate entry's offset, and the single section begins at
    // that point.
    tight.header_size = static_cast<std::uint32_t>(offsets_of(tight).cert_entry + 8);
    tight.sections = {{tight.header_size, 0x40, ".text"}};
    seeds.emplace_back("headers_end_at_cert_entry", tight);

    pe_recipe short_data = two_sections(true);
    short_data.cert_address = 0x780;
    // The certificate runs from 0x780 to 0x900.
    short_data.cert_size = 0x180;
    seeds.emplace_back("cert_past_data", short_data);

    for (const auto& [name, recipe] : seeds) {
        bytes image = build_pe(recipe);
        std::string path = std::string(argv[1]) + "/seed-" + name;
        std::FILE* f = std::fopen(path.c_str(), "wb");
        // A write error still held in stdio's buffer shows up only at fclose, so its result is
        // checked too.
        if (f == nullptr || std::fwrite(image.data(), 1, image.size(), f) != image.size() ||
            std::fclose(f) != 0) {
            std::perror(path.c_str());
            return 1;
        }
    }
    return 0;
}

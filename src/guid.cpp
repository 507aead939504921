#include "morvex/guid.h"

#include <cstdio>

namespace morvex {

int parse_guid(efi_guid& guid, const char* text) {
    if (text == nullptr) return guid_malformed;
    // sscanf's leniency is relied on: leading blanks, signs, a "0x" prefix and
    // short groups are all accepted, and anything after the last byte is ignored.
    unsigned int v[11];
    int n = std::sscanf(text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", &v[0], &v[1], &v[2], &v[3],
                        &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10]);
    if (n != 11) return guid_malformed;

    auto byte = [](unsigned int x, unsigned shift) { return static_cast<std::uint8_t>(x >> shift); };
    guid.bytes = {byte(v[0], 0), byte(v[0], 8), byte(v[0], 16), byte(v[0], 24), byte(v[1], 0), byte(v[1], 8),
                  byte(v[2], 0), byte(v[2], 8), byte(v[3], 0),  byte(v[4], 0),  byte(v[5], 0), byte(v[6], 0),
                  byte(v[7], 0), byte(v[8], 0), byte(v[9], 0),  byte(v[10], 0)};
    return 0;
}

}  // namespace morvex

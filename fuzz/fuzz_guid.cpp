// GUID text from a variable file's name: any bytes, NUL-terminated.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "morvex/guid.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact-size copy, so that a read past the terminator is caught.
    std::string text(reinterpret_cast<const char*>(data), size);

    morvex::efi_guid guid;
    std::memset(guid.bytes.data(), 0xa5, guid.bytes.size());
    int rc = morvex::parse_guid(guid, text.c_str());

    if (rc != 0) {
        // A refused text leaves the caller's GUID as it was.
        if (rc != morvex::guid_malformed) std::abort();
        for (std::uint8_t b : guid.bytes)
            if (b != 0xa5) std::abort();
        return 0;
    }
    // Parsing is a pure function of the text.
    morvex::efi_guid again;
    std::memset(again.bytes.data(), 0x5a, again.bytes.size());
    if (morvex::parse_guid(again, text.c_str()) != 0 || again.bytes != guid.bytes) std::abort();
    return 0;
}

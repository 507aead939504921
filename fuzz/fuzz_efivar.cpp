// The variable measurement from the file name through the record, on data
// held in memory. Input: the path up to the first NUL byte, then the data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "morvex/efivar.h"

namespace {

std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const auto* nul = static_cast<const std::uint8_t*>(std::memchr(bytes, 0, size));
    std::size_t path_len = nul ? static_cast<std::size_t>(nul - bytes) : size;
    std::string path(reinterpret_cast<const char*>(bytes), path_len);
    std::span<const std::uint8_t> data;
    if (nul) data = std::span<const std::uint8_t>(nul + 1, size - path_len - 1);
    if (data.size() > morvex::efivar_max_data) data = data.first(morvex::efivar_max_data);

    auto id = std::make_unique<morvex::efivar_id>();
    if (morvex::efivar_parse_path(*id, path.c_str()) != 0) return 0;

    // An accepted name is never empty and fits the name buffer.
    if (id->name_length == 0 || id->name_length > morvex::efivar_max_name) std::abort();

    // The record goes into a block of exactly its size: a write past it is caught.
    std::size_t expected = morvex::efivar_header_size + 2 * id->name_length + data.size();
    if (expected > morvex::VarLogBufSize) std::abort();
    auto out = std::make_unique<std::uint8_t[]>(expected);
    std::size_t n = morvex::efivar_record(std::span<std::uint8_t>(out.get(), expected), *id, data);
    if (n != expected) std::abort();

    const std::uint8_t* r = out.get();
    if (std::memcmp(r, id->guid.bytes.data(), 16) != 0) std::abort();
    if (load64(r + 16) != id->name_length || load64(r + 24) != data.size()) std::abort();
    for (std::size_t i = 0; i < id->name_length; ++i) {
        auto c = static_cast<char16_t>(r[32 + 2 * i] | (r[33 + 2 * i] << 8));
        if (c != id->name[i] || c == 0) std::abort();
    }
    if (!data.empty() && std::memcmp(r + 32 + 2 * id->name_length, data.data(), data.size()) != 0)
        std::abort();

    // For an ASCII path the name is plain to see: the file name's first run
    // of characters other than '-', one 16-bit character per byte.
    bool ascii = path.size() < morvex::tmpsz;
    for (char c : path) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        std::size_t slash = path.rfind('/');
        std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
        std::size_t from = file.find_first_not_of('-');
        std::string name = from == std::string::npos ? "" : file.substr(from, file.find('-', from) - from);
        if (name.size() != id->name_length) std::abort();
        for (std::size_t i = 0; i < name.size(); ++i)
            if (id->name[i] != static_cast<char16_t>(name[i])) std::abort();
    }
    return 0;
}

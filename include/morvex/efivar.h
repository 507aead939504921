#pragma once

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>

#include "morvex/guid.h"

namespace morvex {

// Path copy, terminator included: a path holds at most 1023 bytes.
inline constexpr std::size_t tmpsz = 1024;
// Longest name a path that fits the copy can carry.
inline constexpr std::size_t efivar_max_name = tmpsz - 2;
// Up-to-date dbx variables run past 20 KB; firmware allows up to 65,508 bytes.
inline constexpr std::size_t efivar_max_data = 65536;
inline constexpr std::size_t efivar_header_size = 32;
inline constexpr std::size_t VarLogBufSize = efivar_header_size + 2 * efivar_max_name + efivar_max_data;
// A variable file opens with a 4-byte attribute word that is not part of the data.
inline constexpr std::size_t efivar_attr_size = 4;

// Results of measure_efivar besides 0 and guid_malformed; each comes with its
// own line on standard error.
inline constexpr int efivar_path_too_long = -ENAMETOOLONG;  // path over tmpsz - 1 bytes
inline constexpr int efivar_no_name = -ENOENT;              // file name holds no variable name
inline constexpr int efivar_bad_name = -EILSEQ;             // name not UTF-8, or beyond 16 bits
inline constexpr int efivar_open_failed = -EACCES;          // file there but cannot be opened
inline constexpr int efivar_too_short = -ENODATA;           // file shorter than the attribute word
inline constexpr int efivar_not_regular = -ENXIO;           // path names a FIFO, device or socket
inline constexpr int efivar_too_large = -ENOBUFS;           // more than efivar_max_data bytes
inline constexpr int efivar_read_failed = -EIO;             // read error on the file or the pipe
inline constexpr int efivar_write_failed = 1;               // record not laid out or not written whole

// Name and GUID of a variable, taken from its file name.
struct efivar_id {
    efi_guid guid;
    std::array<char16_t, efivar_max_name> name;
    std::size_t name_length;
};

// Splits the file name of `path` into the variable's name (UTF-8 decoded into
// 16-bit characters) and GUID. Returns 0, or a negative code after printing
// one line on standard error.
[[nodiscard]] int efivar_parse_path(efivar_id& id, const char* path);

// Lays out the EFI_VARIABLE_DATA record of `id` and `data` in `out`.
// Returns the record's size, or 0 when `out` cannot hold it (VarLogBufSize
// always can) or `id.name_length` exceeds the name buffer.
[[nodiscard]] std::size_t efivar_record(std::span<std::uint8_t> out, const efivar_id& id,
                                        std::span<const std::uint8_t> data);

// Writes the record of the variable file `efivar_path` on descriptor 1, its
// data taken from standard input when that is a FIFO. Returns 0 when the
// record went out whole; any other value means a line went to standard error
// and nothing, or not the whole record, reached standard output. Its buffers
// are static: one call at a time.
[[nodiscard]] int measure_efivar(const char* efivar_path);

}  // namespace morvex

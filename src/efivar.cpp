#include "morvex/efivar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "morvex/io.h"
#include "morvex/printable.h"
#include "morvex/utf8.h"

namespace morvex {
namespace {

void store_le(std::span<std::uint8_t> out, std::size_t off, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) out[off + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// efivarfs shows each UCS-2 name as UTF-8, so decoding gives back the name the
// firmware hashes. Refuses overlong forms, surrogates, stray or missing
// continuation bytes, and anything beyond U+FFFF (no 16-bit form exists).
bool widen_name(efivar_id& id, std::string_view name) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < name.size();) {
        if (n == id.name.size()) return false;
        std::uint32_t cp = 0;
        const std::size_t len = utf8_sequence(name.substr(i), cp);
        if (len == 0 || cp > 0xFFFF) return false;
        id.name[n++] = static_cast<char16_t>(cp);
        i += len;
    }
    id.name_length = n;
    return true;
}

enum class fill { done, too_large, failed };

// Reads `fd` to its end into `buf`. Input longer than `buf` is refused, never
// cut, so a full buffer is followed by a one-byte probe for more.
fill read_to_end(int fd, std::span<std::uint8_t> buf, std::size_t& got) {
    got = 0;
    for (;;) {
        std::uint8_t probe = 0;
        const bool full = got == buf.size();
        const ssize_t n =
            full ? read_waiting(fd, &probe, 1) : read_waiting(fd, buf.data() + got, buf.size() - got);
        if (n < 0) return fill::failed;
        if (n == 0) return fill::done;
        if (full) return fill::too_large;
        got += static_cast<std::size_t>(n);
    }
}

// Takes the data behind the attribute word of the variable file at `path`;
// a variable that is not set has no file and leaves `data` empty, as
// firmware measures it. Returns 0, or a code after one line on stderr.
int read_variable_file(const char* path, std::span<std::uint8_t> input, std::span<const std::uint8_t>& data) {
    const std::string shown = printable(path);
    int fd = -1;
    struct stat st {};
    std::size_t got = 0;
    fill result = fill::done;
    switch (open_regular(path, fd, st)) {
        case open_status::ok:
            result = read_to_end(fd, input, got);
            close(fd);
            break;
        case open_status::failed:
            // Not knowing whether the variable exists must not pass for its absence.
            if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) return 0;
            std::fprintf(stderr, "failed to open file %s\n", shown.c_str());
            return efivar_open_failed;
        case open_status::no_status:
            std::fprintf(stderr, "failed to read file %s\n", shown.c_str());
            return efivar_read_failed;
        case open_status::directory:
            break;  // holds no attribute word: reported as short below
        case open_status::not_regular:
            std::fprintf(stderr, "Variable path is not a regular file: %s\n", shown.c_str());
            return efivar_not_regular;
    }

    if (result == fill::too_large) {
        std::fprintf(stderr, "Variable data over %zu bytes in file %s\n", efivar_max_data, shown.c_str());
        return efivar_too_large;
    }
    if (result == fill::failed) {
        std::fprintf(stderr, "failed to read file %s\n", shown.c_str());
        return efivar_read_failed;
    }
    if (got < efivar_attr_size) {
        std::fprintf(stderr, "Variable file too short for its attribute word: %s\n", shown.c_str());
        return efivar_too_short;
    }
    data = input.subspan(efivar_attr_size, got - efivar_attr_size);
    return 0;
}

}  // namespace

int efivar_parse_path(efivar_id& id, const char* path) {
    if (path == nullptr) path = "";
    const std::size_t len = strnlen(path, tmpsz);
    if (len == tmpsz) {
        std::fprintf(stderr, "Variable path too long (over %zu characters): %s\n", tmpsz - 1,
                     printable(path).c_str());
        return efivar_path_too_long;
    }
    const std::string_view whole(path, len);
    const std::size_t slash = whole.rfind('/');
    const std::string_view file = slash == std::string_view::npos ? whole : whole.substr(slash + 1);

    // efivarfs names files "<name>-<guid>"; leading '-' are skipped and the
    // name ends at the next '-', so a name holding '-' cannot be told apart.
    const std::size_t start = file.find_first_not_of('-');
    if (start == std::string_view::npos) {
        std::fprintf(stderr, "No variable name in path: %s\n", printable(whole).c_str());
        return efivar_no_name;
    }
    const std::size_t end = std::min(file.find('-', start), file.size());
    // The file name runs to the path's terminator, so the GUID text is terminated too.
    const char* guid_text = file.data() + std::min(end + 1, file.size());

    if (*guid_text == '\0') {
        // Nothing to parse: name the whole path, not an empty GUID text.
        std::fprintf(stderr, "No GUID in variable path: %s\n", printable(whole).c_str());
        return guid_malformed;
    }
    if (int rc = parse_guid(id.guid, guid_text); rc != 0) {
        std::fprintf(stderr, "Invalid or malformed GUID: %s\n", printable(guid_text).c_str());
        return rc;
    }
    if (!widen_name(id, file.substr(start, end - start))) {
        std::fprintf(stderr, "Invalid variable name (not UTF-8, or beyond 16 bits): %s\n",
                     printable(whole).c_str());
        return efivar_bad_name;
    }
    return 0;
}

std::size_t efivar_record(std::span<std::uint8_t> out, const efivar_id& id,
                          std::span<const std::uint8_t> data) {
    if (id.name_length > id.name.size()) return 0;
    const std::uint64_t size = efivar_header_size + 2 * std::uint64_t{id.name_length} + data.size();
    if (size > out.size()) return 0;

    std::copy(id.guid.bytes.begin(), id.guid.bytes.end(), out.begin());
    store_le(out, 16, id.name_length, 8);
    store_le(out, 24, data.size(), 8);
    std::size_t off = efivar_header_size;
    for (std::size_t i = 0; i < id.name_length; ++i, off += 2) store_le(out, off, id.name[i], 2);
    std::copy(data.begin(), data.end(), out.begin() + static_cast<std::ptrdiff_t>(off));
    return static_cast<std::size_t>(size);
}

int measure_efivar(const char* efivar_path) {
    efivar_id id{};
    if (int rc = efivar_parse_path(id, efivar_path); rc != 0) return rc;

    // Room for the attribute word ahead of the most data; piped data go behind
    // it. Static, as the record below: together they are some 130 KB, which a
    // small stack limit cannot hold, and one measurement runs per process.
    static std::array<std::uint8_t, efivar_attr_size + efivar_max_data> input;
    std::span<const std::uint8_t> data;
    struct stat st {};
    if (fstat(STDIN_FILENO, &st) == 0 && S_ISFIFO(st.st_mode)) {
        // Piped data win over the file and carry no attribute word.
        const auto room = std::span(input).subspan(efivar_attr_size);
        std::size_t got = 0;
        switch (read_to_end(STDIN_FILENO, room, got)) {
            case fill::too_large:
                std::fprintf(stderr, "Variable data over %zu bytes on standard input\n", efivar_max_data);
                return efivar_too_large;
            case fill::failed:
                std::fprintf(stderr, "failed to read standard input\n");
                return efivar_read_failed;
            case fill::done:
                data = room.first(got);
                break;
        }
    } else if (int rc = read_variable_file(efivar_path, input, data); rc != 0) {
        return rc;
    }

    static std::array<std::uint8_t, VarLogBufSize> record;
    const std::size_t size = efivar_record(record, id, data);
    if (size == 0) {
        // The buffer is sized for the longest name and the most data; this is a fault of ours.
        std::fprintf(stderr, "Variable record does not fit its buffer\n");
        return efivar_write_failed;
    }
    const std::size_t put = write_all(STDOUT_FILENO, std::span(record).first(size));
    if (put != size) {
        std::fprintf(stderr, "failed to write record (%zu of %zu bytes written)\n", put, size);
        return efivar_write_failed;
    }
    return 0;
}

}  // namespace morvex

#include "morvex/efibin.h"

#include "morvex/pe_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

namespace morvex {
namespace {

constexpr std::size_t k_buffer_granule = 4096;
constexpr std::size_t k_read_chunk = std::size_t{1} << 30;

enum class read_status { ok, error, short_file };

read_status read_whole(int fd, std::uint8_t* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const std::size_t want = size - done < k_read_chunk ? size - done : k_read_chunk;
        const ssize_t got = read(fd, buffer + done, want);
        if (got < 0) {
            if (errno == EINTR) continue;
            return read_status::error;
        }
        if (got == 0) return read_status::short_file;
        done += static_cast<std::size_t>(got);
    }
    return read_status::ok;
}

// Reads the file into a zero-filled buffer of its size rounded up to 4096:
// the digest reads up to 7 bytes past the end and header fields past a
// short file's end must read as zero. Returns null after a message.
std::uint8_t* load_image(const char* path, std::size_t& buffer_size, std::uint32_t& file_size) {
    const int fd = open(path, O_RDONLY);
    if (fd < 0) {
        std::fprintf(stderr, "failed to open file %s\n", path);
        return nullptr;
    }
    struct stat st;
    const char* problem = nullptr;
    if (fstat(fd, &st) != 0) {
        problem = "failed to get the size of file %s\n";
    } else if (st.st_size <= 0) {
        // Pipes and devices report 0 too; nothing could be digested.
        problem = "file %s is empty or has no size\n";
    } else if (static_cast<std::uint64_t>(st.st_size) > efibin_max_size) {
        problem = "file %s is too large\n";
    }
    if (problem != nullptr) {
        std::fprintf(stderr, problem, path);
        close(fd);
        return nullptr;
    }

    const auto size = static_cast<std::size_t>(st.st_size);
    buffer_size = (size + k_buffer_granule - 1) & ~(k_buffer_granule - 1);
    auto* buffer = static_cast<std::uint8_t*>(std::calloc(buffer_size, 1));
    if (buffer == nullptr) {
        std::fprintf(stderr, "out of memory for file %s\n", path);
        close(fd);
        return nullptr;
    }
    const read_status rs = read_whole(fd, buffer, size);
    close(fd);
    if (rs != read_status::ok) {
        std::fprintf(stderr, rs == read_status::error ? "failed to read file %s\n" : "file %s ended before its size\n",
                     path);
        std::free(buffer);
        return nullptr;
    }
    file_size = static_cast<std::uint32_t>(size);
    return buffer;
}

}  // namespace

int hash_efi_binary(const char* path) {
    std::size_t buffer_size = 0;
    std::uint32_t file_size = 0;
    std::uint8_t* image = load_image(path, buffer_size, file_size);
    if (image == nullptr) return 1;

    std::uint8_t record[efibin_record_size] = {};
    std::memcpy(record, efibin_owner_guid.data(), efibin_owner_guid.size());
    const int rc = pe_image_digest(std::span<const std::uint8_t>(image, buffer_size), file_size,
                                   record + efibin_owner_guid.size());
    std::free(image);
    if (rc != 0) {
        std::fprintf(stderr, "failed to get hash of %s: %d\n", path, rc);
        return 1;
    }
    // One write straight to the descriptor, past stdio's buffer.
    const ssize_t put = write(STDOUT_FILENO, record, sizeof record);
    if (put != static_cast<ssize_t>(sizeof record)) {
        std::fprintf(stderr, "failed to write the hash of %s\n", path);
        return 1;
    }
    return 0;
}

}  // namespace morvex

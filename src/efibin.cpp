#include "morvex/efibin.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <span>
#include <string>

#include "morvex/io.h"
#include "morvex/pe_image.h"
#include "morvex/printable.h"

namespace morvex {
namespace {

constexpr std::size_t k_buffer_granule = 4096;
constexpr std::size_t k_read_chunk = std::size_t{1} << 30;
constexpr std::size_t k_huge_page = std::size_t{2} << 20;

// Anonymous pages come zero-filled: the zero tail the digest relies on. A
// large image goes on 2 MiB-aligned transparent huge pages populated in one
// call; faulting 4 KiB pages one by one during the read, and the TLB misses
// while hashing, doubled the run time on a 256 MiB image.
std::uint8_t* allocate_zeroed(std::size_t size) {
    if (size < k_huge_page) {
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
    }
    void* p = mmap(nullptr, size + k_huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    const auto raw = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t aligned = (raw + k_huge_page - 1) & ~(k_huge_page - 1);
    if (aligned != raw) munmap(p, aligned - raw);
    munmap(reinterpret_cast<void*>(aligned + size), raw + k_huge_page - aligned);
    auto* buffer = reinterpret_cast<std::uint8_t*>(aligned);
    // Both are hints; without them the pages are faulted in one by one.
    (void)madvise(buffer, size, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
    (void)madvise(buffer, size, MADV_POPULATE_WRITE);
#endif
    return buffer;
}

void release(std::uint8_t* buffer, std::size_t size) {
    munmap(buffer, size);
}

enum class read_status { ok, error, short_file };

read_status read_whole(int fd, std::uint8_t* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const std::size_t want = size - done < k_read_chunk ? size - done : k_read_chunk;
        const ssize_t got = read_waiting(fd, buffer + done, want);
        if (got < 0) return read_status::error;
        if (got == 0) return read_status::short_file;
        done += static_cast<std::size_t>(got);
    }
    return read_status::ok;
}

// Reads the file into a zero-filled buffer of its size rounded up to 4096:
// the digest reads up to 7 bytes past the end and header fields past a
// short file's end must read as zero. Returns null after a message.
std::uint8_t* load_image(const char* path, const std::string& shown, std::size_t& buffer_size,
                         std::uint32_t& file_size) {
    int fd = -1;
    struct stat st {};
    switch (open_regular(path, fd, st)) {
        case open_status::ok:
            break;
        case open_status::failed:
            std::fprintf(stderr, "failed to open file %s\n", shown.c_str());
            return nullptr;
        case open_status::no_status:
            std::fprintf(stderr, "failed to get the size of file %s\n", shown.c_str());
            return nullptr;
        case open_status::directory:
        case open_status::not_regular:
            // Only a regular file has a size to read up to; a FIFO would block.
            std::fprintf(stderr, "file %s is not a regular file\n", shown.c_str());
            return nullptr;
    }
    const char* problem = nullptr;
    if (st.st_size <= 0) {
        problem = "file %s is empty or has no size\n";
    } else if (static_cast<std::uint64_t>(st.st_size) > efibin_max_size) {
        problem = "file %s is too large\n";
    }
    if (problem != nullptr) {
        std::fprintf(stderr, problem, shown.c_str());
        close(fd);
        return nullptr;
    }

    const auto size = static_cast<std::size_t>(st.st_size);
    buffer_size = (size + k_buffer_granule - 1) & ~(k_buffer_granule - 1);
    std::uint8_t* buffer = allocate_zeroed(buffer_size);
    if (buffer == nullptr) {
        std::fprintf(stderr, "out of memory for file %s\n", shown.c_str());
        close(fd);
        return nullptr;
    }
    const read_status rs = read_whole(fd, buffer, size);
    close(fd);
    if (rs != read_status::ok) {
        std::fprintf(
            stderr, rs == read_status::error ? "failed to read file %s\n" : "file %s ended before its size\n",
            shown.c_str());
        release(buffer, buffer_size);
        return nullptr;
    }
    file_size = static_cast<std::uint32_t>(size);
    return buffer;
}

}  // namespace

int hash_efi_binary(const char* path) {
    const std::string shown = printable(path);
    std::size_t buffer_size = 0;
    std::uint32_t file_size = 0;
    std::uint8_t* image = load_image(path, shown, buffer_size, file_size);
    if (image == nullptr) return 1;

    std::array<std::uint8_t, efibin_record_size> record{};
    std::copy(efibin_owner_guid.begin(), efibin_owner_guid.end(), record.begin());
    const int rc = pe_image_digest(std::span<const std::uint8_t>(image, buffer_size), file_size,
                                   record.data() + efibin_owner_guid.size());
    release(image, buffer_size);
    if (rc != 0) {
        std::fprintf(stderr, "failed to get hash of %s: %d\n", shown.c_str(), rc);
        return 1;
    }
    // Straight to the descriptor, past stdio's buffer.
    if (write_all(STDOUT_FILENO, record) != record.size()) {
        std::fprintf(stderr, "failed to write the hash of %s\n", shown.c_str());
        return 1;
    }
    return 0;
}

}  // namespace morvex

#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace morvex {

// One read of up to `length` bytes that sits out EINTR and, on a
// non-blocking descriptor, waits for data instead of failing with EAGAIN.
// Returns what read returns.
[[nodiscard]] ssize_t read_waiting(int fd, std::uint8_t* data, std::size_t length);

// Writes all of `data` to `fd`: continues after a partial write, sits out
// EINTR, and waits for room when the descriptor is non-blocking. Returns the
// bytes written, fewer than data.size() only when the descriptor failed
// (EPIPE included: SIGPIPE is ignored, see ignore_sigpipe).
[[nodiscard]] std::size_t write_all(int fd, std::span<const std::uint8_t> data);

// A reader that has gone must be a failed write with its own line, not a
// silent death by SIGPIPE.
void ignore_sigpipe();

// no_status: opened, but fstat failed on it.
enum class open_status { ok, failed, no_status, directory, not_regular };

// Opens `path` for reading only when it is a regular file. A FIFO would
// block the open until a writer came, and opening a device can act on it,
// so the type is checked before the open and again on what was opened.
// On ok, `fd` is open (blocking mode) and `st` describes it.
[[nodiscard]] open_status open_regular(const char* path, int& fd, struct stat& st);

}  // namespace morvex

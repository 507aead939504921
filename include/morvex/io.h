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
// (EPIPE and EFBIG included: see ignore_output_signals).
[[nodiscard]] std::size_t write_all(int fd, std::span<const std::uint8_t> data);

// A reader that has gone, or a file-size limit reached, must be a failed
// write with its own line, not a silent death by SIGPIPE or SIGXFSZ.
void ignore_output_signals();

// no_status: fstat failed on what was opened.
enum class open_status { ok, failed, no_status, directory, not_regular };

// Opens `path` for reading only when it is a regular file. A FIFO would
// block the open until a writer came, and opening a device can act on it, so
// the type is read from an O_PATH descriptor, which opens nothing, and the
// file is then opened through that descriptor, not by its name again.
// On ok, `fd` is open (blocking mode) and `st` describes it; on failed,
// errno tells why.
[[nodiscard]] open_status open_regular(const char* path, int& fd, struct stat& st);

}  // namespace morvex

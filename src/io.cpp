#include "morvex/io.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

namespace morvex {
namespace {

// Waits until `fd` is ready for `events`; false when poll itself fails.
// Errors and hang-ups count as ready: the next read or write reports them.
bool wait_until_ready(int fd, short events) {
    pollfd p{fd, events, 0};
    for (;;) {
        if (poll(&p, 1, -1) >= 0) return true;
        if (errno != EINTR) return false;
    }
}

bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

open_status classify(int fd, struct stat& st) {
    if (fstat(fd, &st) != 0) return open_status::no_status;
    if (S_ISDIR(st.st_mode)) return open_status::directory;
    if (!S_ISREG(st.st_mode)) return open_status::not_regular;
    return open_status::ok;
}

// Without /proc only the name is left: opened without waiting, in case a
// FIFO was swapped in since the check, then set back to blocking. A device
// swapped in would be opened here, though refused after.
int open_by_name(const char* path) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return fd;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

ssize_t read_waiting(int fd, std::uint8_t* data, std::size_t length) {
    for (;;) {
        const ssize_t n = read(fd, data, length);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (!would_block(errno)) return n;
        const int saved = errno;
        if (!wait_until_ready(fd, POLLIN)) {
            errno = saved;
            return n;
        }
    }
}

std::size_t write_all(int fd, std::span<const std::uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && would_block(errno)) {
            if (!wait_until_ready(fd, POLLOUT)) break;
        } else {
            break;  // a real failure; write never returns 0 for a nonempty buffer on a sane descriptor
        }
    }
    return done;
}

void ignore_output_signals() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

open_status open_regular(const char* path, int& fd, struct stat& st) {
    fd = -1;
    // O_PATH runs no driver's open and never waits on a FIFO: the type is
    // known before anything is really opened.
    const int handle = open(path, O_PATH | O_CLOEXEC);
    if (handle < 0) return open_status::failed;
    open_status status = classify(handle, st);
    int opened = -1;
    if (status == open_status::ok) {
        // The same inode again, not the name, which may point elsewhere by now.
        char again[32];
        std::snprintf(again, sizeof again, "/proc/self/fd/%d", handle);
        opened = open(again, O_RDONLY | O_NOCTTY | O_CLOEXEC);
        if (opened < 0 && errno == ENOENT) opened = open_by_name(path);  // ENOENT: no /proc
        if (opened < 0) status = open_status::failed;
    }
    const int saved = errno;
    close(handle);
    errno = saved;
    if (status != open_status::ok) return status;

    // The type again, for the name's path, and the size as it is now.
    status = classify(opened, st);
    if (status != open_status::ok) {
        close(opened);
        return status;
    }
    fd = opened;
    return open_status::ok;
}

}  // namespace morvex

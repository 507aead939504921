/*
 * Starts morvex, or another program, as a child with each standard stream set up as `run_options`
 * asks, then collects its output, stderr, exit status and whether it timed out. `run_morvex`
 * creates the pipes or files and forks. The child moves its descriptors onto 0 to 2, restores
 * signal defaults, sets limits, optionally drops to uid and gid 65534, and executes the program,
 * after a drop from a memfd copy. The parent closes its copies of the child's ends. `drain` then
 * moves data through `poll` until every stream closes, and `waitpid` collects the status. File
 * helpers for the tests follow.
 */
#include "process_runner.h"

#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace morvex_test {
namespace {

using clock = std::chrono::steady_clock;
// The uid and gid a root test drops to.
constexpr unsigned k_nobody = 65534;

// Reads errno, so it must be called straight after the failing call.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// In the child: put `fd` on `target`, or leave `target` closed when fd < 0.
void place(int fd, int target) {
    if (fd < 0) {
        close(target);
        return;
    }
    if (fd != target) {
        // In the child, failures exit with 126 instead of throwing, so the parent sees them as
        // status 126.
        if (dup2(fd, target) < 0) _exit(126);
        close(fd);
    }
}

// A copy of `program` in memory, to exec after dropping privileges: the
// unprivileged user need not be able to reach the build tree (a checkout
// under /root, or in a private mktemp -d directory).
int memory_copy_of(const std::string& program) {
    const std::string content = read_file(program);
    const int fd = memfd_create("morvex", MFD_CLOEXEC);
    if (fd < 0) fail("memfd_create");
    std::size_t done = 0;
    // `write` may be short, so the loop resumes at `done`. EINTR retries, and any other failure or
    // a zero-byte write throws.
    while (done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("write memfd");
        done += static_cast<std::size_t>(n);
    }
    return fd;
}

int ms_until(clock::time_point t) {
    // Rounded up, so `poll` does not wake just before `t`. Once `t` has passed this gives 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - clock::now()).count();
    return static_cast<int>(std::max<long long>(left, 0));
}

// `data` is a reference and must outlive `drain`. After `pause_after` bytes the feed holds for
// `pause_ms`, if that is positive.
struct feed {
    int fd;
    const std::string& data;
    std::size_t pause_after;
    int pause_ms;
};

// Moves data between the parent and the child until the child's streams
// close, holding back what the options ask and killing the child at the deadline.
void drain(pid_t pid, const run_options& o, int out_fd, int err_fd, feed in, std::string& out,
           std::string& err, bool& timed_out) {
    const auto start = clock::now();
    const auto read_from = start + std::chrono::milliseconds(o.stdout_read_delay_ms);
    const auto deadline = start + std::chrono::milliseconds(o.timeout_ms);
    clock::time_point resume{};  // end of the pause in the feed, once it has begun
    bool paused = false;
    std::size_t in_off = 0;
    // An empty feed is closed at once, so the child reads end of input without waiting.
    if (in.fd >= 0 && in.data.empty()) {
        close(in.fd);
        in.fd = -1;
    }
    char buf[65536];
    while (out_fd >= 0 || err_fd >= 0 || in.fd >= 0) {
        const auto now = clock::now();
        // The kill is sent once. The loop then keeps draining until the child's streams close.
        if (o.timeout_ms > 0 && !timed_out && now >= deadline) {
            kill(pid, SIGKILL);
            timed_out = true;
        }
        // -1 makes `poll` wait indefinitely. `wake_at` lowers it to the nearest of the deadline,
        // the start of stdout reading and the end of the pause.
        int wait_ms = -1;
        auto wake_at = [&](clock::time_point t) {
            const int ms = ms_until(t);
            wait_ms = wait_ms < 0 ? ms : std::min(wait_ms, ms);
        };
        if (o.timeout_ms > 0 && !timed_out) wake_at(deadline);
        // Before `read_from`, stdout is left out of `poll`, so once the pipe fills the child's
        // writes block or fail as they would with a late reader.
        const bool reading_out = now >= read_from;
        if (!reading_out) wake_at(read_from);
        const bool holding_in = paused && now < resume;
        if (holding_in) wake_at(resume);

        pollfd fds[3];
        int n = 0;
        int out_i = -1, err_i = -1, in_i = -1;
        if (out_fd >= 0 && reading_out) {
            fds[n] = {out_fd, POLLIN, 0};
            out_i = n++;
        }
        if (err_fd >= 0) {
            fds[n] = {err_fd, POLLIN, 0};
            err_i = n++;
        }
        if (in.fd >= 0 && !holding_in) {
            fds[n] = {in.fd, POLLOUT, 0};
            in_i = n++;
        }
        // With no descriptor listed, `poll` only sleeps for `wait_ms`, which is then set by a
        // pending wake-up.
        if (poll(fds, static_cast<nfds_t>(n), wait_ms) < 0) {
            if (errno == EINTR) continue;
            fail("poll");
        }
        // One read per ready stream. End of file, or any error other than EINTR, closes that
        // stream. POLLHUP with no data left reads 0 and lands here too.
        auto pump = [&](int& fd, int i, std::string& into) {
            if (i < 0 || fds[i].revents == 0) return;
            const ssize_t got = read(fd, buf, sizeof buf);
            if (got > 0) {
                into.append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fd);
                fd = -1;
            }
        };
        pump(out_fd, out_i, out);
        pump(err_fd, err_i, err);
        if (in_i >= 0 && fds[in_i].revents != 0) {
            // Up to the pause first, then the rest.
            const std::size_t limit =
                in.pause_ms > 0 && !paused ? std::min(in.pause_after, in.data.size()) : in.data.size();
            errno = 0;  // without POLLOUT no write runs: a stale EINTR must not loop forever
            const ssize_t put =
                (fds[in_i].revents & POLLOUT) ? write(in.fd, in.data.data() + in_off, limit - in_off) : -1;
            if (put > 0) in_off += static_cast<std::size_t>(put);
            if (put < 0 && errno == EINTR) continue;
            // The pause begins only once the first part is fully written.
            if (in.pause_ms > 0 && !paused && in_off == limit && limit < in.data.size()) {
                paused = true;
                resume = clock::now() + std::chrono::milliseconds(in.pause_ms);
                continue;
            }
            // A reader that stops early (refused data) closes the pipe: stop feeding it.
            if (put <= 0 || in_off == in.data.size()) {
                close(in.fd);
                in.fd = -1;
            }
        }
    }
}

void set_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    // Keeps the other status flags.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) fail("fcntl O_NONBLOCK");
}

// Writes into the pipe `fd` until it is full; returns the bytes written.
std::size_t fill_pipe(int fd) {
    // The flags read here are restored at the end, so a non-blocking stdout set earlier stays
    // non-blocking.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) fail("fcntl F_GETFL");
    set_nonblocking(fd);
    const std::string block(4096, 'F');
    std::size_t filled = 0;
    for (;;) {
        const ssize_t n = write(fd, block.data(), block.size());
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            break;
        } else if (!(n < 0 && errno == EINTR)) {
            fail("fill pipe");
        }
    }
    if (fcntl(fd, F_SETFL, flags) < 0) fail("fcntl restore");
    return filled;
}

// In the child: sets `resource` to `value` when value >= 0.
void set_limit(int resource, long value) {
    if (value < 0) return;
    // Soft and hard limits are both set, so the child cannot raise them again.
    const rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
    if (setrlimit(resource, &limit) != 0) _exit(126);
}

}  // namespace

run_result run_morvex(const run_options& o) {
    // The child may stop reading its input early; a write into the closed pipe must not kill us.
    signal(SIGPIPE, SIG_IGN);

    // -1 marks a descriptor that was never created, and the closing code below tests for it.
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    int child_in = -1, child_out = -1;
    std::string out_file;
    std::size_t prefilled = 0;

    if (pipe2(err_pipe, O_CLOEXEC) < 0) fail("pipe");
    switch (o.in) {
        case stdin_kind::pipe_data:
        case stdin_kind::empty_pipe:
            if (pipe2(in_pipe, O_CLOEXEC) < 0) fail("pipe");
            child_in = in_pipe[0];
            // Only the child's read end becomes non-blocking. The parent's write end is a separate
            // open file description and keeps blocking writes.
            if (o.stdin_nonblocking) set_nonblocking(child_in);
            break;
        case stdin_kind::write_end: {
            int p[2];
            if (pipe2(p, O_CLOEXEC) < 0) fail("pipe");
            // Only the write end is kept, so the child's standard input is a descriptor opened
            // write-only.
            close(p[0]);
            child_in = p[1];
            break;
        }
        case stdin_kind::file:
            child_in = open(o.stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
            if (child_in < 0) fail("open " + o.stdin_path);
            break;
        case stdin_kind::dev_null:
            child_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (child_in < 0) fail("open /dev/null");
            break;
        case stdin_kind::closed:
            break;
    }
    switch (o.out) {
        case stdout_kind::pipe:
        case stdout_kind::broken_pipe:
            if (pipe2(out_pipe, O_CLOEXEC) < 0) fail("pipe");
            child_out = out_pipe[1];
            if (o.stdout_nonblocking) set_nonblocking(child_out);
            // Set on the read end, this changes the capacity of the pipe both ends share. It comes
            // before prefilling, so the fill matches the new size.
            if (o.stdout_pipe_size > 0 && fcntl(out_pipe[0], F_SETPIPE_SZ, o.stdout_pipe_size) < 0)
                fail("F_SETPIPE_SZ");
            if (o.stdout_prefilled) prefilled = fill_pipe(child_out);
            if (o.out == stdout_kind::broken_pipe) {
                // The reader is gone before the child starts.
                close(out_pipe[0]);
                out_pipe[0] = -1;
            }
            break;
        case stdout_kind::file: {
            char name[] = "/tmp/morvex-out-XXXXXX";
            // The parent opens this file and the child inherits the descriptor, so the child can
            // write it after dropping privileges.
            child_out = mkstemp(name);
            if (child_out < 0) fail("mkstemp");
            fcntl(child_out, F_SETFD, FD_CLOEXEC);
            out_file = name;
            break;
        }
        case stdout_kind::dev_full:
            child_out = open("/dev/full", O_WRONLY | O_CLOEXEC);
            if (child_out < 0) fail("open /dev/full");
            break;
        case stdout_kind::closed:
            break;
    }

    std::vector<std::string> argv_s;
    argv_s.push_back(o.program.empty() ? std::string(MORVEX_BINARY) : o.program);
    argv_s.insert(argv_s.end(), o.args.begin(), o.args.end());
    std::vector<char*> argv;
    // The pointers point into `argv_s`, which stays alive in the child through exec.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    // An unset `environment` passes this process's `environ` on. A set but empty one gives the
    // child no variables at all.
    std::vector<std::string> env_s = o.environment.value_or(std::vector<std::string>{});
    std::vector<char*> env;
    for (auto& e : env_s) env.push_back(e.data());
    env.push_back(nullptr);
    char** const child_env = o.environment ? env.data() : environ;

    // Root drops to an unprivileged user; anyone else is one already.
    const bool drop = o.unprivileged && geteuid() == 0;
    // Read before the fork, while the test can still reach the program file.
    const int image = drop ? memory_copy_of(argv_s[0]) : -1;

    const pid_t pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        // Move the descriptors out of the 0..2 range before placing them, so
        // that one placement cannot close another.
        const int in = child_in >= 0 ? fcntl(child_in, F_DUPFD, 10) : -1;
        // Descriptors from F_DUPFD do not carry FD_CLOEXEC, so only the placed 0 to 2 survive
        // exec, while every original was opened close-on-exec.
        const int out = child_out >= 0 ? fcntl(child_out, F_DUPFD, 10) : -1;
        const int err = fcntl(err_pipe[1], F_DUPFD, 10);
        place(in, 0);
        place(out, 1);
        place(err, 2);
        // This comes before exec, so a relative program path is resolved from `cwd`.
        if (!o.cwd.empty() && chdir(o.cwd.c_str()) < 0) _exit(126);
        // An ignored signal stays ignored across exec: give the child the
        // defaults a shell gives it, under which a gone reader or a file-size
        // limit kills.
        signal(SIGPIPE, SIG_DFL);
        signal(SIGXFSZ, SIG_DFL);
        set_limit(RLIMIT_FSIZE, o.file_size_limit);
        set_limit(RLIMIT_STACK, o.stack_limit);
        if (drop) {
            // Groups are cleared and the gid set while still root, because after `setuid` the
            // process can no longer change them.
            if (setgroups(0, nullptr) < 0 || setgid(k_nobody) < 0 || setuid(k_nobody) < 0) _exit(126);
            fexecve(image, argv.data(), child_env);
        } else {
            execve(argv[0], argv.data(), child_env);
        }
        // Reached only when exec fails.
        _exit(127);
    }

    // The parent drops the memfd copy and the child's ends of the pipes, so end of file arrives
    // when the child closes its own ends.
    if (image >= 0) close(image);
    if (in_pipe[0] >= 0) close(in_pipe[0]);
    if (out_pipe[1] >= 0) close(out_pipe[1]);
    close(err_pipe[1]);
    // The non-pipe kinds opened a descriptor only for the child. For the pipe kinds `child_in` and
    // `child_out` are pipe ends already closed above.
    if (o.in != stdin_kind::pipe_data && o.in != stdin_kind::empty_pipe && child_in >= 0) close(child_in);
    if (o.out != stdout_kind::pipe && o.out != stdout_kind::broken_pipe && child_out >= 0) close(child_out);

    run_result r;
    const std::string no_data;
    drain(pid, o, out_pipe[0], err_pipe[0],
          {in_pipe[1], o.in == stdin_kind::pipe_data ? o.stdin_data : no_data, o.stdin_pause_after,
           o.stdin_pause_ms},
          r.out, r.err, r.timed_out);

    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) fail("waitpid");
    }
    if (WIFEXITED(wstatus)) {
        r.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        r.signalled = true;
        // E.g. a SIGKILL after a timeout gives 128 + 9 = 137.
        r.status = 128 + WTERMSIG(wstatus);
    }
    if (!out_file.empty()) {
        // Read only after the child has exited, so the file holds all it wrote.
        r.out = read_file(out_file);
        unlink(out_file.c_str());
    }
    if (prefilled > r.out.size()) throw std::runtime_error("the filler did not come back");
    // The filler was in the pipe before the child's first write, so it forms the first `prefilled`
    // bytes of `out`.
    r.out.erase(0, prefilled);
    return r;
}

run_result run_morvex(std::vector<std::string> args) {
    run_options o;
    o.args = std::move(args);
    return run_morvex(o);
}

std::string make_temp_dir() {
    char name[] = "/tmp/morvex-test-XXXXXX";
    if (mkdtemp(name) == nullptr) fail("mkdtemp");
    // Opens the directory to every user, since `mkdtemp` creates it readable only by its owner.
    if (chmod(name, 0755) != 0) fail("chmod");
    return name;
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The stream's failure state covers both the open and the write.
    if (!f) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void remove_tree(const std::string& path) {
    // FTW_DEPTH visits contents before their directory, and FTW_PHYS removes links without
    // following them. A nonzero return from `remove` ends the walk.
    nftw(
        path.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

}  // namespace morvex_test

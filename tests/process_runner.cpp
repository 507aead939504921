#include "process_runner.h"

#include <fcntl.h>
#include <grp.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace morvex_test {
namespace {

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
        if (dup2(fd, target) < 0) _exit(126);
        close(fd);
    }
}

void drain(int out_fd, int err_fd, int in_fd, const std::string& in_data, std::string& out,
           std::string& err) {
    std::size_t in_off = 0;
    if (in_fd >= 0 && in_data.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    char buf[65536];
    while (out_fd >= 0 || err_fd >= 0 || in_fd >= 0) {
        pollfd fds[3];
        int n = 0;
        int out_i = -1, err_i = -1, in_i = -1;
        if (out_fd >= 0) {
            fds[n] = {out_fd, POLLIN, 0};
            out_i = n++;
        }
        if (err_fd >= 0) {
            fds[n] = {err_fd, POLLIN, 0};
            err_i = n++;
        }
        if (in_fd >= 0) {
            fds[n] = {in_fd, POLLOUT, 0};
            in_i = n++;
        }
        if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
            if (errno == EINTR) continue;
            fail("poll");
        }
        auto pump = [&](int& fd, int i, std::string& into) {
            if (i < 0 || fds[i].revents == 0) return;
            ssize_t got = read(fd, buf, sizeof buf);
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
            errno = 0;  // without POLLOUT no write runs: a stale EINTR must not loop forever
            ssize_t put = (fds[in_i].revents & POLLOUT)
                              ? write(in_fd, in_data.data() + in_off, in_data.size() - in_off)
                              : -1;
            if (put > 0) in_off += static_cast<std::size_t>(put);
            // A reader that stops early (refused data) closes the pipe: stop feeding it.
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0 || in_off == in_data.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
    }
}

}  // namespace

run_result run_morvex(const run_options& o) {
    // The child may stop reading its input early; a write into the closed pipe must not kill us.
    signal(SIGPIPE, SIG_IGN);

    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    int child_in = -1, child_out = -1;
    std::string out_file;

    if (pipe2(err_pipe, O_CLOEXEC) < 0) fail("pipe");
    switch (o.in) {
        case stdin_kind::pipe_data:
        case stdin_kind::empty_pipe:
            if (pipe2(in_pipe, O_CLOEXEC) < 0) fail("pipe");
            child_in = in_pipe[0];
            break;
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
            if (pipe2(out_pipe, O_CLOEXEC) < 0) fail("pipe");
            child_out = out_pipe[1];
            break;
        case stdout_kind::file: {
            char name[] = "/tmp/morvex-out-XXXXXX";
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
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        // Move the descriptors out of the 0..2 range before placing them, so
        // that one placement cannot close another.
        int in = child_in >= 0 ? fcntl(child_in, F_DUPFD, 10) : -1;
        int out = child_out >= 0 ? fcntl(child_out, F_DUPFD, 10) : -1;
        int err = fcntl(err_pipe[1], F_DUPFD, 10);
        place(in, 0);
        place(out, 1);
        place(err, 2);
        if (!o.cwd.empty() && chdir(o.cwd.c_str()) < 0) _exit(126);
        if (o.run_as_uid) {
            if (setgroups(0, nullptr) < 0 || setgid(*o.run_as_uid) < 0 || setuid(*o.run_as_uid) < 0)
                _exit(126);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }

    if (in_pipe[0] >= 0) close(in_pipe[0]);
    if (out_pipe[1] >= 0) close(out_pipe[1]);
    close(err_pipe[1]);
    if (o.in == stdin_kind::file || o.in == stdin_kind::dev_null) close(child_in);
    if (o.out == stdout_kind::file || o.out == stdout_kind::dev_full) close(child_out);

    run_result r;
    drain(out_pipe[0], err_pipe[0], in_pipe[1], o.in == stdin_kind::pipe_data ? o.stdin_data : std::string(),
          r.out, r.err);

    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) fail("waitpid");
    }
    if (WIFEXITED(wstatus)) {
        r.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        r.signalled = true;
        r.status = 128 + WTERMSIG(wstatus);
    }
    if (!out_file.empty()) {
        r.out = read_file(out_file);
        unlink(out_file.c_str());
    }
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
    chmod(name, 0755);
    return name;
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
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
    nftw(
        path.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

}  // namespace morvex_test

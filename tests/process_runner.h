#pragma once

// Starts the built morvex with every standard stream set explicitly: a test
// never lets the child inherit its own standard input, which on CI runners is
// often an empty pipe that the program would read as variable data.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Defined in builds under AddressSanitizer: gcc tells with a macro, clang
// through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define MORVEX_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVEX_TEST_ASAN 1
#endif
#endif

namespace morvex_test {

enum class stdin_kind {
    pipe_data,   // a pipe carrying `stdin_data`, then closed
    empty_pipe,  // a pipe closed at once
    write_end,   // the write end of a pipe: a FIFO that fails every read
    file,        // the regular file `stdin_path`
    dev_null,
    closed,  // descriptor 0 not open
};

enum class stdout_kind {
    pipe,         // captured
    file,         // a regular file, read back after the run
    dev_full,     // every write fails with ENOSPC
    closed,       // descriptor 1 not open
    broken_pipe,  // a pipe whose reader has gone: writes fail with EPIPE
};

struct run_options {
    std::vector<std::string> args;  // after the program name
    stdin_kind in = stdin_kind::dev_null;
    std::string stdin_data;
    std::string stdin_path;
    stdout_kind out = stdout_kind::pipe;
    std::string cwd;            // empty: the test's own
    std::string program;        // empty: the built morvex
    bool unprivileged = false;  // file modes bind: as root, the child runs as uid and gid 65534

    // Streams as launchers and runtimes sometimes hand them: non-blocking
    // pipes, a small stdout pipe, a reader that starts late, data that
    // arrive in two pieces. Pauses are in milliseconds.
    bool stdin_nonblocking = false;
    std::size_t stdin_pause_after = 0;  // with stdin_pause_ms: bytes sent before the pause
    int stdin_pause_ms = 0;
    bool stdout_nonblocking = false;
    int stdout_pipe_size = 0;  // 0: the system's default capacity
    int stdout_read_delay_ms = 0;

    // With stdout a pipe: filled to its capacity before the child starts,
    // so that the child's first write finds no room. The filler is read back
    // and is not part of run_result::out.
    bool stdout_prefilled = false;

    int timeout_ms = 0;  // 0: none; else the child is killed after this long
    long file_size_limit = -1;  // -1: none; else the child's RLIMIT_FSIZE in bytes
    long stack_limit = -1;      // -1: none; else the child's RLIMIT_STACK in bytes
    // The child's whole environment, "NAME=value" each; unset: the test's own.
    std::optional<std::vector<std::string>> environment;
};

struct run_result {
    std::string out;  // stdout bytes (pipe or file); empty for the other kinds
    std::string err;  // stderr text
    int status = -1;  // exit status, or 128 + signal number when killed
    bool signalled = false;
    bool timed_out = false;  // killed for running past timeout_ms
};

run_result run_morvex(const run_options& options);

// Shorthand: args only, stdin /dev/null, stdout a pipe.
run_result run_morvex(std::vector<std::string> args);

// A fresh directory under /tmp, open to every user (an unprivileged child
// must reach what a test puts there); removed by the caller.
std::string make_temp_dir();
void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
void remove_tree(const std::string& path);

}  // namespace morvex_test

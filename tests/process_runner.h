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
    file,        // the regular file `stdin_path`
    dev_null,
    closed,  // descriptor 0 not open
};

enum class stdout_kind {
    pipe,      // captured
    file,      // a regular file, read back after the run
    dev_full,  // every write fails with ENOSPC
    closed,    // descriptor 1 not open
};

struct run_options {
    std::vector<std::string> args;  // after the program name
    stdin_kind in = stdin_kind::dev_null;
    std::string stdin_data;
    std::string stdin_path;
    stdout_kind out = stdout_kind::pipe;
    std::string cwd;                     // empty: the test's own
    std::optional<unsigned> run_as_uid;  // drop to this user (and its group) before exec
    std::string program;                 // empty: the built morvex
};

struct run_result {
    std::string out;  // stdout bytes (pipe or file); empty for /dev/full and closed
    std::string err;  // stderr text
    int status = -1;  // exit status, or 128 + signal number when killed
    bool signalled = false;
};

run_result run_morvex(const run_options& options);

// Shorthand: args only, stdin /dev/null, stdout a pipe.
run_result run_morvex(std::vector<std::string> args);

// A fresh directory under /tmp, readable by every user; removed by the caller.
std::string make_temp_dir();
void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
void remove_tree(const std::string& path);

}  // namespace morvex_test

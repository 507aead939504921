#include "morvex/cli.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "morvex/efibin.h"
#include "morvex/efivar.h"
#include "morvex/io.h"

namespace morvex {
namespace {

const argp_option options[] = {
    {nullptr, 0, nullptr, 0, "Measurements:", 0},
    {"measure-efivar", 'e', "PATH", 0,
     "Measure an efivar, outputting the binary contents in an EFI_VARIABLE_DATA struct for "
     "hashing (default)",
     0},
    {"efibin-hash", 's', "EFI_BINARY", 0, "Generate SHA256 hash of an EFI binary", 0},
    {nullptr, 0, nullptr, 0, nullptr, 0},
};

const argp parser = {
    options,
    parse_option,
    nullptr,
    "Measure and output data in accordance with the TCG PC Client Platform Firmware Profile "
    "specification",
    nullptr,
    nullptr,
    nullptr,
};

// argp prints help and usage through stdio, which gives up on a full
// non-blocking descriptor, and then ends the process itself. So argp writes
// into memory, and the text goes out through the same waiting write as a
// record when the process ends: standard output has one writer.
struct help_buffer {
    std::FILE* stream = nullptr;
    char* data = nullptr;
    std::size_t size = 0;
};
help_buffer help;

void write_help_text() {
    if (help.stream == nullptr) return;
    // A write that failed earlier leaves the error flag; one still buffered
    // fails the close.
    const bool built = std::ferror(help.stream) == 0;
    const bool closed = std::fclose(help.stream) == 0;
    help.stream = nullptr;
    const std::span<const std::uint8_t> text(reinterpret_cast<const std::uint8_t*>(help.data),
                                             help.data == nullptr ? 0 : help.size);
    const bool written = built && closed && write_all(STDOUT_FILENO, text) == text.size();
    std::free(help.data);
    help.data = nullptr;
    if (!written) {
        std::fputs("failed to write the help text\n", stderr);
        std::_Exit(1);
    }
}

}  // namespace

error_t parse_option(int key, char* arg, argp_state* state) {
    auto* opts = static_cast<option_state*>(state->input);
    switch (key) {
        case ARGP_KEY_INIT:
            if (help.stream == nullptr) {
                help.stream = open_memstream(&help.data, &help.size);
                if (help.stream == nullptr) return errno != 0 ? errno : ENOMEM;
            }
            state->out_stream = help.stream;
            break;
        case 'e':
            opts->action = action_efivar;
            opts->path = arg;
            break;
        case 's':
            opts->action = action_efibin;
            opts->path = arg;
            break;
        default:
            // Bare arguments are accepted and ignored: a lone one is the
            // default path, set before parsing.
            break;
    }
    return 0;
}

int run(int argc, char** argv) {
    // The default is taken before argp may reorder argv.
    option_state state{argc == 2 ? action_efivar : action_none, argc >= 2 ? argv[1] : nullptr};
    ignore_output_signals();
    std::atexit(write_help_text);
    // argp ends the process itself after help, usage and usage errors; what
    // comes back as a failure is its own (no memory), not the user's.
    if (const error_t rc = argp_parse(&parser, argc, argv, 0, nullptr, &state); rc != 0) {
        std::fprintf(stderr, "failed to parse the command line: %s\n", std::strerror(rc));
        return 1;
    }

    switch (state.action) {
        case action_efivar:
            return measure_efivar(state.path) == 0 ? 0 : 1;
        case action_efibin:
            return hash_efi_binary(state.path);
        default:
            std::fputs("No action specified\n", stderr);
            return argp_err_exit_status;
    }
}

}  // namespace morvex

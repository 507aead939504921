#include "morvex/cli.h"

#include <cstdio>
#include <cstdlib>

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

// argp prints help and usage through stdio and ends the process itself, so
// a text that did not go out whole is caught as the process ends. Nothing
// else of the program writes through stdout's stream.
void check_help_written() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fputs("failed to write the help text\n", stderr);
        std::_Exit(1);
    }
}

}  // namespace

error_t parse_option(int key, char* arg, argp_state* state) {
    auto* opts = static_cast<option_state*>(state->input);
    switch (key) {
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
    std::atexit(check_help_written);
    argp_parse(&parser, argc, argv, 0, nullptr, &state);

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

#pragma once

#include <argp.h>
#include <cstdint>

namespace morvex {

enum : std::int32_t { action_none = 0, action_efivar = 1, action_efibin = 2 };

struct option_state {
    std::int32_t action;
    const char* path;
};

error_t parse_option(int key, char* arg, argp_state* state);

// The whole program: parses the command line, runs one action and returns
// the exit status.
int run(int argc, char** argv);

}  // namespace morvex

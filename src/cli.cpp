#include "morvex/cli.h"

namespace morvex {

error_t parse_option(int, char*, argp_state*) { return 0; }  // TODO
int run(int, char**) { return 0; }

}  // namespace morvex

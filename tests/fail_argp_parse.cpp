// Preloaded into the program by a test: argp_parse fails as it does when it
// cannot allocate its state, before it has parsed anything.
#include <argp.h>

#include <cerrno>

extern "C" error_t argp_parse(const argp*, int, char**, unsigned, int*, void*) {
    return ENOMEM;
}

/*
 * Passes the command line to morvex::run and returns its result as the exit status.
 */
#include "morvex/cli.h"

int main(int argc, char** argv) {
    return morvex::run(argc, argv);
}

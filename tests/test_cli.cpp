#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process_runner.h"

namespace {

using morvex_test::run_morvex;
using morvex_test::run_options;

const std::string guid = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
const std::string guid_bytes("\x61\xdf\xe4\x8b\xca\x93\xd2\x11\xaa\x0d\x00\xe0\x98\x03\x2b\x8c", 16);
const std::string var_a = "A-" + guid;  // neither exists: each measures as a record with no data
const std::string var_b = "B-" + guid;

// The record of a one-letter variable that is absent.
std::string absent(char letter) {
    return guid_bytes + std::string("\x01\0\0\0\0\0\0\0", 8) + std::string(8, '\0') + letter + '\0';
}

const std::string no_action = "No action specified\n";
const std::string img_failed = "failed to open file IMG\n";
const std::vector<std::string> parse_error = {
    "Try `morvex --help' or `morvex --usage' for more information.\n"};

struct cli_case {
    std::vector<std::string> args;
    int status;
    std::string out;                        // exact, unless out_has is given
    std::string err;                        // exact, unless err_has is given
    std::vector<std::string> out_has = {};  // each must appear
    std::vector<std::string> err_has = {};
};

const std::vector<std::string> help_parts = {
    "Usage: morvex [OPTION...]\n",
    "Measure and output data in accordance with the TCG PC Client Platform Firmware",
    " Measurements:\n",
    "  -e, --measure-efivar=PATH  Measure an efivar, outputting the binary contents\n",
    "in an EFI_VARIABLE_DATA struct for hashing",
    "  -s, --efibin-hash=EFI_BINARY   Generate SHA256 hash of an EFI binary\n",
    "  -?, --help                 Give this help list\n",
    "      --usage                Give a short usage message\n",
};
const std::vector<std::string> usage_parts = {
    "Usage: morvex [-?] [-e PATH] [-s EFI_BINARY] [--measure-efivar=PATH]",
    "[--efibin-hash=EFI_BINARY] [--help] [--usage]\n",
};

TEST(CommandLine, ChoosesActionAndPath) {
    const std::vector<cli_case> cases = {
        {{}, 64, "", no_action},
        {{var_a}, 0, absent('A'), ""},
        {{"-e", var_a}, 0, absent('A'), ""},
        {{"-e" + var_a}, 0, absent('A'), ""},
        {{"--measure-efivar=" + var_a}, 0, absent('A'), ""},
        {{"--measure-efivar", var_a}, 0, absent('A'), ""},
        {{"-s", "IMG"}, 1, "", img_failed},
        {{"-sIMG"}, 1, "", img_failed},
        {{"--efibin-hash=IMG"}, 1, "", img_failed},
        // A lone "--" or "-" is still the default path, and names no variable.
        {{"--"}, 1, "", "No variable name in path: --\n"},
        {{"-"}, 1, "", "No variable name in path: -\n"},
        // Bare arguments besides the chosen one are ignored without complaint.
        {{var_a, var_b}, 64, "", no_action},
        {{"-e", var_a, "X"}, 0, absent('A'), ""},
        {{"X", "-e", var_a}, 0, absent('A'), ""},
        {{"-s", "IMG", "X"}, 1, "", img_failed},
        {{"--", var_a}, 64, "", no_action},
        // The last option decides both the action and its path.
        {{"-e", var_a, "-s", "IMG"}, 1, "", img_failed},
        {{"-s", "IMG", "-e", var_a}, 0, absent('A'), ""},
        {{"-e", var_a, "-e", var_b}, 0, absent('B'), ""},
        // Option parser's own output and errors.
        {{"--help"}, 0, "", "", help_parts},
        {{"-?"}, 0, "", "", help_parts},
        {{"--usage"}, 0, "", "", usage_parts},
        {{"-e"}, 64, "", "", {}, {"option requires an argument -- 'e'\n", parse_error[0]}},
        {{"-s"}, 64, "", "", {}, {"option requires an argument -- 's'\n", parse_error[0]}},
        {{"--measure-efivar"}, 64, "", "", {}, {"'--measure-efivar' requires an argument\n", parse_error[0]}},
        {{"--efibin-hash"}, 64, "", "", {}, {"'--efibin-hash' requires an argument\n", parse_error[0]}},
        {{"--version"}, 64, "", "", {}, {"unrecognized option '--version'\n", parse_error[0]}},
        {{"-V"}, 64, "", "", {}, {"invalid option -- 'V'\n", parse_error[0]}},
        {{"-e", var_a, "--bogus"}, 64, "", "", {}, {"unrecognized option '--bogus'\n", parse_error[0]}},
    };
    const std::string dir = morvex_test::make_temp_dir();
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += " '" + a + "'";
        SCOPED_TRACE("morvex" + line);
        run_options o;
        o.args = c.args;
        o.cwd = dir;
        const auto r = run_morvex(o);
        EXPECT_EQ(r.status, c.status);
        if (c.out_has.empty()) {
            EXPECT_EQ(r.out, c.out);
        }
        for (const auto& part : c.out_has) EXPECT_NE(r.out.find(part), std::string::npos) << part;
        if (c.err_has.empty()) {
            EXPECT_EQ(r.err, c.err);
        }
        for (const auto& part : c.err_has) EXPECT_NE(r.err.find(part), std::string::npos) << part;
    }
    morvex_test::remove_tree(dir);
}

// The help texts are output like any other: they wait for room as a record
// does, and one that does not go out whole is a line on stderr and status 1,
// never a success or a death by SIGPIPE.
TEST(CommandLine, HelpGoesOutWholeOrFails) {
    using morvex_test::stdout_kind;
    struct row {
        const char* name;
        stdout_kind out;
        bool full_nonblocking;  // a non-blocking pipe, full at the start and drained 500 ms later
    };
    const std::vector<row> rows = {
        {"a full non-blocking pipe, drained late", stdout_kind::pipe, true},
        {"/dev/full", stdout_kind::dev_full, false},
        {"closed", stdout_kind::closed, false},
        {"a reader that has gone", stdout_kind::broken_pipe, false},
    };
    for (const char* option : {"--help", "-?", "--usage"}) {
        const auto plain = run_morvex({option});
        ASSERT_EQ(plain.status, 0);
        ASSERT_FALSE(plain.out.empty());
        for (const auto& r : rows) {
            SCOPED_TRACE(std::string(option) + " to " + r.name);
            run_options o;
            o.args = {option};
            o.out = r.out;
            if (r.full_nonblocking) {
                o.stdout_nonblocking = true;
                o.stdout_pipe_size = 4096;
                o.stdout_prefilled = true;
                o.stdout_read_delay_ms = 500;
            }
            const auto res = run_morvex(o);
            EXPECT_FALSE(res.signalled) << res.status;
            if (r.full_nonblocking) {
                EXPECT_EQ(res.status, 0);
                EXPECT_EQ(res.err, "");
                EXPECT_EQ(res.out, plain.out);
            } else {
                EXPECT_EQ(res.status, 1);
                EXPECT_EQ(res.err, "failed to write the help text\n");
            }
        }
    }
}

#ifdef MORVEX_FAIL_ARGP_PARSE
// argp_parse fails on its own only when it runs out of memory, which no test
// can bring about at one exact call; a preloaded argp_parse fails in its
// place. Its failure is neither a usage error nor a missing action.
TEST(CommandLine, ParserFailureIsItsOwnLine) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-s", "IMG"}, {var_a}, {}, {"--help"}}) {
        std::string line;
        for (const auto& a : args) line += " " + a;
        SCOPED_TRACE("morvex" + line);
        run_options o;
        o.args = args;
        o.environment = std::vector<std::string>{std::string("LD_PRELOAD=") + MORVEX_FAIL_ARGP_PARSE};
        const auto r = run_morvex(o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "failed to parse the command line: Cannot allocate memory\n");
    }
}
#endif

TEST(CommandLine, HelpNamesNoVersionOrBugAddress) {
    const auto r = run_morvex({"--help"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find("--version"), std::string::npos);
    EXPECT_EQ(r.out.find("Report bugs"), std::string::npos);
    // -e is listed before -s.
    EXPECT_LT(r.out.find("--measure-efivar"), r.out.find("--efibin-hash"));
}

}  // namespace

/*
 * Tests the variable-record mode: efivar_record and efivar_parse_path are called directly, then
 * the whole program is run through run_morvex with a path argument. Whole-process cases compare
 * stdout byte for byte with expected_record, which builds the record without morvex code, and also
 * check stderr and the exit status. check_runs gives each case a fresh temporary directory as the
 * child's working directory, creates its files, directories and links, applies the modes last,
 * then removes the tree. GoldenRecords checks whole outputs by size and SHA-256 only.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "morvex/efivar.h"
#include "process_runner.h"

namespace {

using morvex_test::run_morvex;
using morvex_test::run_options;
using morvex_test::stdin_kind;
using morvex_test::stdout_kind;

// Text form of the GUID, used as the part after the last name dash in every file name the tests
// build.
const std::string global_guid = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
const std::string global_bytes("\x61\xdf\xe4\x8b\xca\x93\xd2\x11\xaa\x0d\x00\xe0\x98\x03\x2b\x8c", 16);
// Second GUID, used only for the db and dbx variables; db_bytes below holds its 16 stored bytes.
const std::string db_guid = "d719b2cb-3d3a-4596-a3bc-dad00e67656f";
const std::string db_bytes("\xcb\xb2\x19\xd7\x3a\x3d\x96\x45\xa3\xbc\xda\xd0\x0e\x67\x65\x6f", 16);
// Attribute word that begins each variable file. The data in the record starts after it, so
// expected records are built from the content that follows these 4 bytes.
const std::string attr("\x07\x00\x00\x00", 4);

// Eight little-endian bytes, lowest first: 3 gives 0x03 followed by seven zero bytes.
std::string le64(std::uint64_t v) {
    std::string s;
    for (int i = 0; i < 8; ++i) s += static_cast<char>(v >> (8 * i));
    return s;
}

// The record as the firmware profile lays it out, built independently of morvex.
std::string expected_record(const std::string& guid, const std::u16string& name, const std::string& data) {
    // The name length is counted in UTF-16 characters, not bytes. For "Foo" with 4 data bytes the
    // record is 16 + 8 + 8 + 6 + 4 = 42 bytes, the count in the write-failure messages below; with
    // no data it is 38.
    std::string r = guid + le64(name.size()) + le64(data.size());
    // Each character is written low byte first, so u'P' gives 'P' then a zero byte.
    for (char16_t c : name) {
        r += static_cast<char>(c & 0xff);
        r += static_cast<char>(c >> 8);
    }
    return r + data;
}

std::string sha256_hex(const std::string& bytes) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    // One-shot OpenSSL digest of the whole output; the loop below turns its 32 bytes into 64
    // lowercase hex digits.
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : md) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

// Deterministic filler that no byte-pattern bug can reproduce by accident.
std::string filler(std::size_t n) {
    std::string s(n, '\0');
    // Linear congruential generator with a fixed seed, so every call with the same n returns the
    // same bytes and two separately built expectations compare equal.
    std::uint32_t x = 0x12345678;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        // Only the top 8 bits are kept, because the low bits of this generator repeat with short
        // periods.
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// ---- Record layout ----------------------------------------------------------

morvex::efivar_id make_id(const std::string& guid, const std::u16string& name) {
    // Value-initialised so name characters past name_length are zero. The guid argument must hold
    // 16 bytes and the name must fit id.name, because std::copy does no bounds check.
    morvex::efivar_id id{};
    std::copy(guid.begin(), guid.end(), id.guid.bytes.begin());
    std::copy(name.begin(), name.end(), id.name.begin());
    id.name_length = name.size();
    return id;
}

TEST(EfivarRecord, LaysOutGuidLengthsNameAndData) {
    const auto id = make_id(global_bytes, u"PK");
    const std::uint8_t data[] = {1, 2, 3};
    std::array<std::uint8_t, morvex::VarLogBufSize> out{};
    // The return value is the record length; the tests treat 0 as a refusal.
    const std::size_t size = morvex::efivar_record(out, id, data);

    // 16 GUID bytes, then 2 (characters in the name), then 3 (data bytes), then "PK" as UTF-16LE,
    // then the data: 16 + 8 + 8 + 4 + 3 = 39.
    const std::string want = global_bytes + std::string("\x02\0\0\0\0\0\0\0", 8) +
                             std::string("\x03\0\0\0\0\0\0\0", 8) + std::string("P\0K\0", 4) + "\x01\x02\x03";
    ASSERT_EQ(size, 39u);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 39), want);
}

TEST(EfivarRecord, WidensNameAsLittleEndianCharacters) {
    const auto id = make_id(db_bytes, u"\u00dc\u20ac");
    std::array<std::uint8_t, 64> out{};
    const std::size_t size = morvex::efivar_record(out, id, {});
    // No data, so 32 header bytes plus two 2-byte characters gives 36; bytes 32 to 35 are the
    // name.
    ASSERT_EQ(size, 36u);
    // U+00DC and U+20AC come out as dc 00 and ac 20, so the high byte of the name is kept and not
    // cut to one byte.
    EXPECT_EQ(std::string(out.begin() + 32, out.begin() + 36), std::string("\xdc\x00\xac\x20", 4));
}

TEST(EfivarRecord, RefusesWhatDoesNotFit) {
    const std::string data(100, 'x');
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data.data()),
                                              data.size());
    auto id = make_id(global_bytes, u"Foo");
    // 32 header bytes, 6 for "Foo" and 100 data bytes: exactly the record size, so the whole
    // record is written. One byte less and nothing is written.
    std::array<std::uint8_t, 32 + 6 + 100> exact{};
    std::array<std::uint8_t, 32 + 6 + 99> short_by_one{};
    EXPECT_EQ(morvex::efivar_record(exact, id, bytes), exact.size());
    EXPECT_EQ(morvex::efivar_record(short_by_one, id, bytes), 0u);
    // A name_length past the name array's capacity is refused even when the output buffer has
    // room.
    id.name_length = id.name.size() + 1;
    std::array<std::uint8_t, morvex::VarLogBufSize> big{};
    EXPECT_EQ(morvex::efivar_record(big, id, {}), 0u);
}

// ---- File name to name and GUID ---------------------------------------------

struct path_case {
    // Expected return code; name is the expected name when rc is 0 and is ignored otherwise.
    std::string path;
    int rc;
    std::u16string name;
};

TEST(EfivarParsePath, SplitsNameAndGuid) {
    const std::string g = "-" + global_guid;
    // The first long dotted path is 1 + 982 + 3 + 37 = 1023 characters and parses. Its twin
    // further down has one more slash, 1024 characters, and gets efivar_path_too_long. Both differ
    // from a 300-character name, which is accepted as a single component.
    const path_case cases[] = {
        {"PK" + g, 0, u"PK"},
        {"/sys/firmware/efi/efivars/BootOrder" + g, 0, u"BootOrder"},
        {"a-b/c" + g, 0, u"c"},
        {"--Foo" + g, 0, u"Foo"},
        {std::string(300, 'N') + g, 0, std::u16string(300, u'N')},
        {"\xc3\x9c"
         "ber" +
             g,
         0, u"\u00dcber"},
        {"\xe2\x82\xac\xef\xbf\xbd" + g, 0, u"\u20ac\ufffd"},
        {"." + std::string(1022 - 3 - g.size(), '/') + "Foo" + g, 0, u"Foo"},
        // Names that carry '-' are cut there and the rest spoils the GUID.
        {"Foo-Bar" + g, morvex::guid_malformed, u""},
        {"Foo", morvex::guid_malformed, u""},
        {"Foo-", morvex::guid_malformed, u""},
        {g, morvex::guid_malformed, u""},
        {"", morvex::efivar_no_name, u""},
        {"vars/", morvex::efivar_no_name, u""},
        {"-", morvex::efivar_no_name, u""},
        {"--", morvex::efivar_no_name, u""},
        {"vars/---", morvex::efivar_no_name, u""},
        {"." + std::string(1023 - 3 - g.size(), '/') + "Foo" + g, morvex::efivar_path_too_long, u""},
        {std::string(5000, 'x'), morvex::efivar_path_too_long, u""},
        {"\x80" + g, morvex::efivar_bad_name, u""},
        {"A\xc3" + g, morvex::efivar_bad_name, u""},
        {"\xc3(" + g, morvex::efivar_bad_name, u""},
        {"\xc0\x80" + g, morvex::efivar_bad_name, u""},
        {"\xe0\x80\xaf" + g, morvex::efivar_bad_name, u""},
        {"\xed\xa0\x80" + g, morvex::efivar_bad_name, u""},
        {"\xf0\x9f\x98\x80" + g, morvex::efivar_bad_name, u""},
        {"\xff" + g, morvex::efivar_bad_name, u""},
    };
    for (const auto& c : cases) {
        // Only the first 80 characters go into the trace, since some paths run to 5000.
        SCOPED_TRACE("path \"" + c.path.substr(0, 80) + "\" (" + std::to_string(c.path.size()) + " chars)");
        morvex::efivar_id id{};
        // The capture is ended on the next line, before any ASSERT can return, so a failed case
        // never leaves stderr captured for later tests.
        testing::internal::CaptureStderr();
        const int rc = morvex::efivar_parse_path(id, c.path.c_str());
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(rc, c.rc);
        // On a refusal only the message's shape is checked: it is not empty and its single newline
        // is its last character.
        if (rc != 0) {
            // Exactly one line explains the refusal.
            ASSERT_FALSE(err.empty());
            EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
            continue;
        }
        EXPECT_EQ(err, "");
        // Only the first name_length characters count; the rest of the array is not compared.
        EXPECT_EQ(std::u16string(id.name.data(), id.name_length), c.name);
        EXPECT_EQ(std::string(id.guid.bytes.begin(), id.guid.bytes.end()), global_bytes);
    }
}

// ---- The whole program ------------------------------------------------------

struct run_case {
    // Tests fill these fields by position as well as by designator, so the declaration order is
    // part of every positional case below; reordering fields would give values to the wrong
    // members without any compile error.
    const char* label;
    std::vector<std::pair<std::string, std::string>> files = {};  // relative path, content
    std::vector<std::string> dirs = {};
    std::string arg = {};
    stdin_kind in = stdin_kind::dev_null;
    std::string in_data = {};
    stdout_kind out = stdout_kind::pipe;
    int status = 0;
    std::string want_out = {};
    std::string want_err = {};
    std::vector<std::pair<std::string, std::string>> links = {};  // relative path, target
    mode_t dir_mode = 0755;                                       // applied to `dirs` after setup
    mode_t file_mode = 0644;                                      // applied to `files` after setup
    // Runs the child as a user that file modes apply to; see UnopenableFile.
    bool unprivileged = false;
    std::function<void(run_options&)> adjust = {};  // streams beyond what the fields above set
};

// Runs each case in a fresh directory of its own, as the child's working directory.
void check_runs(const std::vector<run_case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string dir = morvex_test::make_temp_dir();
        for (const auto& d : c.dirs) ASSERT_EQ(mkdir((dir + "/" + d).c_str(), 0755), 0);
        for (const auto& [path, content] : c.files) {
            morvex_test::write_file(dir + "/" + path, content);
            ASSERT_EQ(chmod((dir + "/" + path).c_str(), c.file_mode), 0);
        }
        // Links are made after files so their targets exist; the target path is relative to the
        // link's directory.
        for (const auto& [path, target] : c.links)
            ASSERT_EQ(symlink(target.c_str(), (dir + "/" + path).c_str()), 0);
        // Applied after setup, because a mode such as 0000 would otherwise block creating entries
        // inside.
        for (const auto& d : c.dirs) ASSERT_EQ(chmod((dir + "/" + d).c_str(), c.dir_mode), 0);
        const std::string stdin_file = dir + "/stdin-file";
        // Written for every case, but the child gets it only when the case asks for
        // stdin_kind::file.
        morvex_test::write_file(stdin_file, "data in a regular file on stdin");

        run_options o;
        // The path is the only argument; no option selects this mode.
        o.args = {c.arg};
        o.in = c.in;
        o.stdin_data = c.in_data;
        o.stdin_path = stdin_file;
        o.out = c.out;
        // Relative paths in arg resolve inside the case's own directory.
        o.cwd = dir;
        o.unprivileged = c.unprivileged;
        // A hang in the child shows up as timed_out after 10 seconds instead of stalling the
        // suite.
        o.timeout_ms = 10000;
        if (c.adjust) c.adjust(o);
        const auto r = run_morvex(o);
        // Modes are reset before removal, since a 0000 directory could not be emptied.
        for (const auto& d : c.dirs) chmod((dir + "/" + d).c_str(), 0755);
        morvex_test::remove_tree(dir);

        EXPECT_FALSE(r.signalled);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.want_err);
        // Sizes first: a mismatch between two 64 KiB records is unreadable otherwise.
        EXPECT_EQ(r.out.size(), c.want_out.size());
        // EXPECT_TRUE on the comparison avoids printing two 64 KiB strings when they differ.
        EXPECT_TRUE(r.out == c.want_out);
    }
}

TEST(EfivarRun, DataSources) {
    const std::string foo = "Foo-" + global_guid;
    const std::string data("\x01\x00\xff\x02", 4);
    // Together these cases fix the data source. A file's content after the attribute word is used,
    // and a missing file gives an empty record. Stdin that is a regular file is ignored, while any
    // pipe, even an empty one, is used instead of the file. 65536 bytes is accepted from both
    // sources, and symbolic links are followed.
    const std::vector<run_case> cases = {
        {"file data behind the attribute word",
         {{foo, attr + data}},
         {},
         foo,
         stdin_kind::dev_null,
         "",
         stdout_kind::pipe,
         0,
         expected_record(global_bytes, u"Foo", data)},
        {"file of the attribute word only",
         {{foo, attr}},
         {},
         foo,
         stdin_kind::dev_null,
         "",
         stdout_kind::pipe,
         0,
         expected_record(global_bytes, u"Foo", "")},
        {"file in a directory",
         {{"vars/" + foo, attr + data}},
         {"vars"},
         "vars/" + foo,
         stdin_kind::dev_null,
         "",
         stdout_kind::pipe,
         0,
         expected_record(global_bytes, u"Foo", data)},
        {"stdout a file",
         {{foo, attr + data}},
         {},
         foo,
         stdin_kind::dev_null,
         "",
         stdout_kind::file,
         0,
         expected_record(global_bytes, u"Foo", data)},
        {"missing file, no data",
         {},
         {},
         foo,
         stdin_kind::dev_null,
         "",
         stdout_kind::pipe,
         0,
         expected_record(global_bytes, u"Foo", "")},
        {"missing file, stdin closed",
         {},
         {},
         foo,
         stdin_kind::closed,
         "",
         stdout_kind::pipe,
         0,
         expected_record(global_bytes, u"Foo", "")},
        {"stdin a regular file is not read",
         {{foo, attr + data}},
         {},
         foo,
         stdin_kind::file,
         "",
         stdout_kind::pipe,
         0,
         expected_record(global_bytes, u"Foo", data)},
        {"empty pipe wins over the file",
         {{foo, attr + data}},
         {},
         foo,
         stdin_kind::empty_pipe,
         "",
         stdout_kind::pipe,
         0,
         expected_record(global_bytes, u"Foo", "")},
        {"piped data keep their first bytes",
         {{foo, attr + data}},
         {},
         foo,
         stdin_kind::pipe_data,
         "piped",
         stdout_kind::pipe,
         0,
         expected_record(global_bytes, u"Foo", "piped")},
        {"pipe of the most data",
         {},
         {},
         foo,
         stdin_kind::pipe_data,
         filler(65536),
         stdout_kind::pipe,
         0,
         expected_record(global_bytes, u"Foo", filler(65536))},
        {"file of the most data",
         {{foo, attr + filler(65536)}},
         {},
         foo,
         stdin_kind::dev_null,
         "",
         stdout_kind::pipe,
         0,
         expected_record(global_bytes, u"Foo", filler(65536))},
        {"name longer than a component, piped",
         {},
         {},
         std::string(300, 'N') + "-" + global_guid,
         stdin_kind::pipe_data,
         "x",
         stdout_kind::pipe,
         0,
         expected_record(global_bytes, std::u16string(300, u'N'), "x")},
        {"name longer than a component, missing",
         {},
         {},
         std::string(300, 'N') + "-" + global_guid,
         stdin_kind::dev_null,
         "",
         stdout_kind::pipe,
         0,
         expected_record(global_bytes, std::u16string(300, u'N'), "")},
        {"UTF-8 name",
         {{"\xc3\x9c-" + global_guid, attr + "u"}},
         {},
         "\xc3\x9c-" + global_guid,
         stdin_kind::dev_null,
         "",
         stdout_kind::pipe,
         0,
         expected_record(global_bytes, u"\u00dc", "u")},
        {"leading dashes dropped",
         {{"--" + foo, attr + data}},
         {},
         "./--" + foo,
         stdin_kind::dev_null,
         "",
         stdout_kind::pipe,
         0,
         expected_record(global_bytes, u"Foo", data)},
        {"path of 1023 characters",
         {{foo, attr + data}},
         {},
         "." + std::string(1022 - foo.size(), '/') + foo,
         stdin_kind::dev_null,
         "",
         stdout_kind::pipe,
         0,
         expected_record(global_bytes, u"Foo", data)},
        {.label = "through a symbolic link",
         .files = {{"target", attr + data}},
         .arg = foo,
         .want_out = expected_record(global_bytes, u"Foo", data),
         .links = {{foo, "target"}}},
        // Launchers and runtimes sometimes hand their children non-blocking pipes.
        {.label = "non-blocking stdin, data in two pieces",
         .arg = foo,
         .in = stdin_kind::pipe_data,
         .in_data = filler(3000),
         .want_out = expected_record(global_bytes, u"Foo", filler(3000)),
         .adjust =
             [](run_options& o) {
                 // Stdin is non-blocking and the writer stops for 300 ms after 1000 bytes, so
                 // reads find the pipe empty in the middle of the data. The record must still hold
                 // all 3000 bytes.
                 o.stdin_nonblocking = true;
                 o.stdin_pause_after = 1000;
                 o.stdin_pause_ms = 300;
             }},
        {.label = "non-blocking stdout, a small pipe and a late reader",
         .files = {{foo, attr + filler(65536)}},
         .arg = foo,
         .want_out = expected_record(global_bytes, u"Foo", filler(65536)),
         .adjust =
             [](run_options& o) {
                 // The record is 65536 + 38 = 65574 bytes, far more than a 4096-byte pipe, and the
                 // reader starts 300 ms late, so writes to the non-blocking stdout keep finding
                 // the pipe full.
                 o.stdout_nonblocking = true;
                 o.stdout_pipe_size = 4096;
                 o.stdout_read_delay_ms = 300;
             }},
    };
    // Each case gets its own directory, so cases cannot see each other's files.
    check_runs(cases);
}

TEST(EfivarRun, Refusals) {
    const std::string foo = "Foo-" + global_guid;
    const std::string long_path = "." + std::string(1023 - foo.size(), '/') + foo;
    const std::string bad_name = "Invalid variable name (not UTF-8, or beyond 16 bits): ";
    const std::string too_short = "Variable file too short for its attribute word: " + foo + "\n";
    // Leading dashes are dropped before the name is cut, so "./-" plus the GUID takes its first
    // group as the name and leaves "93ca-…" as a malformed GUID. The read error comes from a link
    // to /proc/self/mem: opening it works but reading fails. The byte counts are 42 with "abcd" as
    // data and 38 with no file; a limit of 20 leaves exactly the first 20 record bytes in the
    // output file.
    const std::vector<run_case> cases = {
        {"pipe far over the limit",
         {},
         {},
         foo,
         stdin_kind::pipe_data,
         filler(300000),
         stdout_kind::pipe,
         1,
         "",
         "Variable data over 65536 bytes on standard input\n"},
        {"no dash",
         {},
         {},
         "Foo",
         stdin_kind::dev_null,
         "",
         stdout_kind::pipe,
         1,
         "",
         "No GUID in variable path: Foo\n"},
        {"empty name takes the first group",
         {},
         {},
         "./-" + global_guid,
         stdin_kind::pipe_data,
         "x",
         stdout_kind::pipe,
         1,
         "",
         "Invalid or malformed GUID: 93ca-11d2-aa0d-00e098032b8c\n"},
        {"name holding a dash",
         {},
         {},
         "Foo-Bar-" + global_guid,
         stdin_kind::dev_null,
         "",
         stdout_kind::pipe,
         1,
         "",
         "Invalid or malformed GUID: Bar-" + global_guid + "\n"},
        {"empty path",
         {},
         {},
         "",
         stdin_kind::dev_null,
         "",
         stdout_kind::pipe,
         1,
         "",
         "No variable name in path: \n"},
        {"dashes only",
         {},
         {},
         "--",
         stdin_kind::dev_null,
         "",
         stdout_kind::pipe,
         1,
         "",
         "No variable name in path: --\n"},
        {"invalid UTF-8",
         {},
         {},
         "\xc3(-" + global_guid,
         stdin_kind::dev_null,
         "",
         stdout_kind::pipe,
         1,
         "",
         bad_name + "\\xc3(-" + global_guid + "\n"},
        {"read error",
         {},
         {},
         foo,
         stdin_kind::dev_null,
         "",
         stdout_kind::pipe,
         1,
         "",
         "failed to read file " + foo + "\n",
         {{foo, "/proc/self/mem"}}},
        {"stdout full",
         {{foo, attr + "abcd"}},
         {},
         foo,
         stdin_kind::dev_null,
         "",
         stdout_kind::dev_full,
         1,
         "",
         "failed to write record (0 of 42 bytes written)\n"},
        {"stdout closed",
         {},
         {},
         foo,
         stdin_kind::dev_null,
         "",
         stdout_kind::closed,
         1,
         "",
         "failed to write record (0 of 38 bytes written)\n"},
        {.label = "reader gone",
         .files = {{foo, attr + "abcd"}},
         .arg = foo,
         .out = stdout_kind::broken_pipe,
         .status = 1,
         .want_err = "failed to write record (0 of 42 bytes written)\n"},
        // A file-size limit is a failed write too, not a death by SIGXFSZ;
        // what went out before the limit stays.
        {.label = "file-size limit before the record",
         .files = {{foo, attr + "abcd"}},
         .arg = foo,
         .out = stdout_kind::file,
         .status = 1,
         .want_err = "failed to write record (0 of 42 bytes written)\n",
         .adjust = [](run_options& o) { o.file_size_limit = 0; }},
        {.label = "file-size limit inside the record",
         .files = {{foo, attr + "abcd"}},
         .arg = foo,
         .out = stdout_kind::file,
         .status = 1,
         .want_out = expected_record(global_bytes, u"Foo", "abcd").substr(0, 20),
         .want_err = "failed to write record (20 of 42 bytes written)\n",
         .adjust = [](run_options& o) { o.file_size_limit = 20; }},
        // The write end of a pipe is a FIFO that fails every read.
        {.label = "stdin a FIFO that cannot be read",
         .files = {{foo, attr + "abcd"}},
         .arg = foo,
         .in = stdin_kind::write_end,
         .status = 1,
         .want_err = "failed to read standard input\n"},
    };
    // A non-zero status with empty want_out also checks that nothing reaches stdout.
    check_runs(cases);
}

// Root opens anything, so these run where file modes bind.
TEST(EfivarRun, UnopenableFile) {
    const std::string foo = "Foo-" + global_guid;
    // Positional tails set links, dir_mode, file_mode and unprivileged. A 0000 file cannot be
    // opened; a 0000 directory hides whether the file exists, so the open failure is reported
    // instead of the empty record a missing file would give. The third case runs as the same user
    // with 0644, so the first two fail because of the modes and not because privileges were
    // dropped.
    const std::vector<run_case> cases = {
        {"unreadable file",
         {{foo, attr + "x"}},
         {},
         foo,
         stdin_kind::dev_null,
         "",
         stdout_kind::pipe,
         1,
         "",
         "failed to open file " + foo + "\n",
         {},
         0755,
         0000,
         true},
        // Whether the variable exists cannot be told: no record for an absent one.
        {"unsearchable directory",
         {},
         {"locked"},
         "locked/" + foo,
         stdin_kind::dev_null,
         "",
         stdout_kind::pipe,
         1,
         "",
         "failed to open file locked/" + foo + "\n",
         {},
         0000,
         0644,
         true},
        {"readable file as that user",
         {{foo, attr + "x"}},
         {},
         foo,
         stdin_kind::dev_null,
         "",
         stdout_kind::pipe,
         0,
         expected_record(global_bytes, u"Foo", "x"),
         "",
         {},
         0755,
         0644,
         true},
    };
    check_runs(cases);
}

// Records from public TPM event logs: any correct build reproduces them byte for byte.
TEST(EfivarRun, GoldenRecords) {
    // 12 data bytes, given as a pipe in one case and after the attribute word in a file in
    // another.
    const std::string boot_order("\0\0\1\0\2\0\3\0\4\0\5\0", 12);
    struct golden {
        const char* label;
        std::string file;
        std::string file_content;  // empty: no file
        stdin_kind in;
        std::string in_data;
        std::size_t size;
        const char* sha256;
    };
    // Sizes by hand: 16 + 8 + 8 + 6 = 38 for "dbx" with no data, 36 for "db", and 32 + 18 + 12 =
    // 62 for "BootOrder". Both BootOrder cases expect one digest, which shows the attribute word
    // is not part of the data.
    const golden cases[] = {
        {"dbx missing", "dbx-" + db_guid, "", stdin_kind::dev_null, "", 38,
         "9f75b6823bff6af1024a4e2036719cdd548d3cbc2bf1de8e7ef4d0ed01f94bf9"},
        {"db missing", "db-" + db_guid, "", stdin_kind::dev_null, "", 36,
         "baf89a3ccace52750c5f0128351e0422a41597a1adfd50822aa363b9d124ea7c"},
        {"BootOrder piped", "BootOrder-" + global_guid, "", stdin_kind::pipe_data, boot_order, 62,
         "3ee1262f88e1fc886fdf9a407ab33552b91a8850f40d9eded2240110787a55aa"},
        {"BootOrder from file", "BootOrder-" + global_guid, attr + boot_order, stdin_kind::dev_null, "", 62,
         "3ee1262f88e1fc886fdf9a407ab33552b91a8850f40d9eded2240110787a55aa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string dir = morvex_test::make_temp_dir();
        // An empty file_content means no file, so the variable counts as absent.
        if (!c.file_content.empty()) morvex_test::write_file(dir + "/" + c.file, c.file_content);
        run_options o;
        // An absolute path with no working directory set: only the last component becomes the name
        // and GUID.
        o.args = {dir + "/" + c.file};
        o.in = c.in;
        o.stdin_data = c.in_data;
        const auto r = run_morvex(o);
        morvex_test::remove_tree(dir);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.size(), c.size);
        EXPECT_EQ(sha256_hex(r.out), c.sha256);
    }
}

// An up-to-date dbx is past 20 KB: it must be measured whole, whichever way it comes in.
TEST(EfivarRun, LargeDbxWholeFromFileAndPipe) {
    // 21292 data bytes give 16 + 8 + 8 + 6 + 21292 = 21330 record bytes, the size asserted below.
    const std::string dbx = filler(21292);
    const std::string name = "dbx-" + db_guid;
    const std::string dir = morvex_test::make_temp_dir();
    morvex_test::write_file(dir + "/" + name, attr + dbx);

    run_options from_file;
    from_file.args = {dir + "/" + name};
    // The copy keeps the same path, so the file also exists in the pipe run. The pipe takes
    // priority, but both hold the same bytes, so both runs must produce the same record.
    run_options from_pipe = from_file;
    from_pipe.in = stdin_kind::pipe_data;
    from_pipe.stdin_data = dbx;
    const auto a = run_morvex(from_file);
    const auto b = run_morvex(from_pipe);
    morvex_test::remove_tree(dir);

    const std::string want = expected_record(db_bytes, u"dbx", dbx);
    ASSERT_EQ(want.size(), 21330u);
    // Sizes are checked first and the records compared whole, so a truncation at any point fails.
    for (const auto& r : {a, b}) {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.size(), want.size());
        EXPECT_TRUE(r.out == want);
    }
}

}  // namespace

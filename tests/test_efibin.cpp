// The -s action as a whole process: the 48-byte record on stdout, every
// failure one line on stderr with status 1 and nothing on stdout.

#include "morvex/efibin.h"
#include "pe_builder.h"
#include "process_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using namespace morvex_test;

std::string hex(const std::string& s) {
    return to_hex(bytes(s.begin(), s.end()));
}

std::string record_of(const bytes& digest) {
    return std::string(morvex::efibin_owner_guid.begin(), morvex::efibin_owner_guid.end()) +
           as_string(digest);
}

class EfiBinary : public testing::Test {
protected:
    void SetUp() override { dir_ = make_temp_dir(); }
    void TearDown() override { remove_tree(dir_); }

    std::string put(const std::string& name, const bytes& content) {
        const std::string path = dir_ + "/" + name;
        write_file(path, as_string(content));
        return path;
    }

    // morvex -s PATH with stdin /dev/null and stdout as given.
    static run_result digest(const std::string& path, stdout_kind out = stdout_kind::pipe) {
        run_options o;
        o.args = {"-s", path};
        o.out = out;
        return run_morvex(o);
    }

    std::string dir_;
};

// Built images are PE32+ with NT headers at 0x80: CheckSum at 0xD8, the
// certificate entry at 0x128.

TEST_F(EfiBinary, WritesTheRecordAndNothingElse) {
    pe_recipe exact;  // 8192 bytes: a buffer with no zero tail
    exact.sections = {{0x400, 0x1C00}};
    pe_recipe odd;  // 0x803 bytes: the last 5 bytes hashed come from the zero tail
    odd.file_size = 0x803;
    odd.sections = {{0x600, 0x200}, {0x400, 0x200}};
    pe_recipe large;  // past 2 MiB the buffer is laid out differently
    large.file_size = 0x300403;
    large.sections = {{0x400, 0x300000}};
    const bytes exact_file = build_pe(exact);
    const bytes large_file = build_pe(large);
    const bytes odd_file = build_pe(odd);
    ASSERT_EQ(exact_file.size(), 8192u);

    const std::string sample = std::string(MORVEX_SOURCE_DIR) + "/samples/return-success.efi";
    const bytes sample_file = [&] {
        const std::string s = read_file(sample);
        return bytes(s.begin(), s.end());
    }();

    // No sections, and SizeOfOptionalHeader puts the (empty) table far past the data.
    pe_recipe bare;
    bare.sections.clear();
    bare.file_size = 0x500;
    bytes bare_file = build_pe(bare);
    put_u16(bare_file, 0x80 + 20, 0xFFF0);

    const std::string exact_path = put("exact.efi", exact_file);
    const std::string odd_path = put("odd.efi", odd_file);
    const std::string large_path = put("large.efi", large_file);
    const std::string bare_path = put("bare.efi", bare_file);
    const std::string link_path = dir_ + "/link.efi";
    ASSERT_EQ(symlink(odd_path.c_str(), link_path.c_str()), 0);
    auto run = [](std::vector<std::string> args, stdout_kind out = stdout_kind::pipe) {
        run_options o;
        o.args = std::move(args);
        o.out = out;
        return o;
    };
    run_options from_stdin = run({"-s", "/dev/stdin"});
    from_stdin.in = stdin_kind::file;
    from_stdin.stdin_path = exact_path;
    run_options nonblocking = run({"-s", odd_path});
    nonblocking.stdout_nonblocking = true;

    const bytes exact_digest =
        sha256_ranges(exact_file, {{0, 0xD8}, {0xDC, 0x128}, {0x130, 0x400}, {0x400, 0x2000}});
    const bytes odd_digest = sha256_ranges(
        odd_file, {{0, 0xD8}, {0xDC, 0x128}, {0x130, 0x400}, {0x400, 0x600}, {0x600, 0x800}, {0x800, 0x808}});
    struct row {
        const char* name;
        run_options run;
        bytes digest;
    };
    const std::vector<row> rows = {
        {"sample in the repository", run({"-s", sample}),
         sha256_ranges(sample_file,
                       {{0, 0xD8}, {0xDC, 0x128}, {0x130, 0x200}, {0x200, 0x400}, {0x400, 0x600}})},
        {"multiple of 4096", run({"-s", exact_path}, stdout_kind::file), exact_digest},
        {"size not a multiple of 8", run({"--efibin-hash=" + odd_path}), odd_digest},
        {"over 2 MiB, size not a multiple of 8", run({"-s", large_path}, stdout_kind::file),
         sha256_ranges(large_file,
                       {{0, 0xD8}, {0xDC, 0x128}, {0x130, 0x400}, {0x400, 0x300400}, {0x300400, 0x300408}})},
        {"no sections, table placed past the data", run({"-s", bare_path}),
         sha256_ranges(bare_file, {{0, 0xD8}, {0xDC, 0x128}, {0x130, 0x400}, {0x400, 0x500}})},
        {"through a symbolic link", run({"-s", link_path}), odd_digest},
        {"/dev/stdin on a regular file", from_stdin, exact_digest},
        {"stdout a non-blocking pipe", nonblocking, odd_digest},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const run_result res = run_morvex(r.run);
        EXPECT_EQ(res.status, 0);
        EXPECT_EQ(res.err, "");
        EXPECT_EQ(hex(res.out), hex(record_of(r.digest)));
    }
}

// The data falls 128 bytes short of the count plus the table: the record is
// still written, and the message stays off stdout.
TEST_F(EfiBinary, DataSizeMessageGoesToStderr) {
    pe_recipe s;
    s.file_size = 0x1000;
    s.sections = {{0x400, 0xB00}};
    s.cert_address = 0xE80;
    s.cert_size = 0x180;
    const bytes file = build_pe(s);
    const std::string path = put("short.efi", file);
    for (stdout_kind out : {stdout_kind::pipe, stdout_kind::file}) {
        const run_result res = digest(path, out);
        EXPECT_EQ(res.status, 0);
        EXPECT_EQ(res.err, "Invalid Data Size 128 bytes too small\n");
        EXPECT_EQ(
            hex(res.out),
            hex(record_of(sha256_ranges(file, {{0, 0xD8}, {0xDC, 0x128}, {0x130, 0x400}, {0x400, 0xF00}}))));
    }
}

// Failures of files that the catalogue of damaged input does not already hold.
TEST_F(EfiBinary, EveryFailureIsOneReportAndStatus1) {
    pe_recipe base;
    base.sections = {{0x400, 0x200}};
    bytes past_table = build_pe(base);
    put_u32(past_table, 0x128, 0x5FC);  // 8 bytes from here end 4 past the file
    put_u32(past_table, 0x12C, 8);
    bytes past_section = build_pe(base);
    put_u32(past_section, 0x188 + 16, 0x201);
    // "PE", then a COFF header cut off before the optional header: its Magic
    // lies past the file and reads as zero from the buffer's tail.
    pe_recipe bare = base;
    bare.dos_header = false;
    bytes cut = build_pe(bare);
    cut.resize(24);
    const std::string failed_header = "Failed to read header\n";

    struct row {
        const char* name;
        std::string path;
        std::string err;
    };
    std::vector<row> rows = {
        {"device", "/dev/null", "file /dev/null is not a regular file\n"},
        {"headers past the file's end", put("cut.efi", cut),
         "Only IA32 or X64 images supported\n" + failed_header + "failed to get hash of " + dir_ +
             "/cut.efi: 3\n"},
        {"certificate table past the file", put("table.efi", past_table),
         "Malformed security header\n" + failed_header + "failed to get hash of " + dir_ + "/table.efi: 2\n"},
        {"section past the data", put("section.efi", past_section),
         "Malformed section - Raw data runs past the end of the image\n" + failed_header +
             "failed to get hash of " + dir_ + "/section.efi: 4\n"},
    };
    // Files in sysfs report a size of 4096 and hold less.
    const std::string sysfs = "/sys/kernel/mm/transparent_hugepage/enabled";
    if (access(sysfs.c_str(), R_OK) == 0)
        rows.push_back({"shorter than its size", sysfs, "file " + sysfs + " ended before its size\n"});

    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const run_result res = digest(r.path);
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.err, r.err);
        EXPECT_EQ(res.out, "");
    }
}

// A reader that has gone, or a file-size limit, is a failed write like any
// other: a line and status 1, not a silent death by SIGPIPE or SIGXFSZ.
TEST_F(EfiBinary, FailedWriteOfTheRecord) {
    pe_recipe s;
    s.sections = {{0x400, 0x200}};
    const bytes image = build_pe(s);
    const std::string path = put("ok.efi", image);
    const std::string record = record_of(sha256_ranges(image, {{0, 0xD8}, {0xDC, 0x128}, {0x130, image.size()}}));
    struct row {
        const char* name;
        stdout_kind out;
        long size_limit;
        std::string left_behind;
    };
    const std::vector<row> rows = {
        {"stdout full", stdout_kind::dev_full, -1, ""},
        {"stdout closed", stdout_kind::closed, -1, ""},
        {"reader gone", stdout_kind::broken_pipe, -1, ""},
        {"file-size limit 0", stdout_kind::file, 0, ""},
        {"file-size limit inside the record", stdout_kind::file, 20, record.substr(0, 20)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        run_options o;
        o.args = {"-s", path};
        o.out = r.out;
        o.file_size_limit = r.size_limit;
        const run_result res = run_morvex(o);
        EXPECT_FALSE(res.signalled);
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.err, "failed to write the hash of " + path + "\n");
        EXPECT_EQ(hex(res.out), hex(r.left_behind));
    }
}

#ifndef MORVEX_TEST_ASAN
// A limit on the address space makes the image buffer's allocation fail.
TEST_F(EfiBinary, NoMemoryForTheImage) {
    const std::string path = dir_ + "/big.efi";
    write_file(path, "");
    ASSERT_EQ(truncate(path.c_str(), 256 << 20), 0);
    run_options o;
    o.program = "/bin/sh";
    o.args = {"-c", std::string("ulimit -v 65536 && exec ") + MORVEX_BINARY + " -s \"$0\"", path};
    const run_result res = run_morvex(o);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "out of memory for file " + path + "\n");
    EXPECT_EQ(res.out, "");
}
#endif

}  // namespace

// Damaged and hostile input for each action. Whatever comes in, a run ends
// either with the right record and status 0, or with nothing on standard
// output, the documented lines on standard error and a failing status.

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvex/efivar.h"
#include "pe_builder.h"
#include "process_runner.h"

namespace {

using namespace morvex_test;

// A run that blocks (on a FIFO, say) is killed and fails instead of hanging the suite.
constexpr int kill_after_ms = 10000;
const std::string guid_text = "8be4df61-93ca-11d2-aa0d-00e098032b8c";

class Catalogue : public ::testing::Test {
protected:
    void SetUp() override { root = make_temp_dir(); }
    void TearDown() override { remove_tree(root); }
    std::string root;
};

// The whole of standard error, one entry per line.
std::string lines(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& l : v) s += l + "\n";
    return s;
}

void expect_refused(const run_result& r, const std::vector<std::string>& err, int status = 1) {
    EXPECT_FALSE(r.signalled) << r.err;
    EXPECT_FALSE(r.timed_out) << "still running after " << kill_after_ms << " ms";
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.out.size(), 0u) << "standard output: " << to_hex(bytes(r.out.begin(), r.out.end()));
    EXPECT_EQ(r.err, lines(err));
}

std::string repeat(char c, std::size_t n) {
    return std::string(n, c);
}

// Lays out a row's input in a directory of its own and says how to run;
// `path` is the path handed to the action.
using setup_fn = std::function<run_options(const std::string& dir, std::string& path)>;

struct refusal {
    const char* name;
    setup_fn setup;
    // Standard error, "{path}" standing for the path and "{dir}" for the test's directory.
    std::vector<std::string> err;
};

std::string expand(std::string s, const std::string& key, const std::string& value) {
    for (std::size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
    return s;
}

void expect_all_refused(const std::string& root, const std::vector<refusal>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path;
        run_options o = c.setup(root, path);
        std::vector<std::string> err;
        for (const auto& l : c.err) err.push_back(expand(expand(l, "{path}", path), "{dir}", root));
        expect_refused(run_morvex(o), err);
    }
}

run_options measure(const std::string& path) {
    run_options o;
    o.args = {"-e", path};
    o.timeout_ms = kill_after_ms;
    return o;
}

run_options digest(const std::string& path) {
    run_options o;
    o.args = {"-s", path};
    o.timeout_ms = kill_after_ms;
    return o;
}

// A FIFO with no writer: opening it for reading the ordinary way waits for one.
std::string make_fifo(const std::string& path) {
    if (mkfifo(path.c_str(), 0644) != 0) throw std::runtime_error("mkfifo " + path);
    return path;
}

// ---------------------------------------------------------------------------
// The variable action.

// A variable file whose content is `content`, attribute word included.
setup_fn var_file(std::string content) {
    return [content](const std::string& dir, std::string& path) {
        path = dir + "/Test-" + guid_text;
        write_file(path, content);
        return measure(path);
    };
}

// A variable name given as raw bytes; the file does not exist.
setup_fn var_named(std::string name) {
    return [name](const std::string& dir, std::string& path) {
        path = dir + "/" + name + "-" + guid_text;
        return measure(path);
    };
}

// A variable path with the name `name`, made by `make`, which is given the path.
setup_fn var_at(std::string name, std::function<void(const std::string&)> make) {
    return [name, make](const std::string& dir, std::string& path) {
        path = dir + "/" + name + "-" + guid_text;
        make(path);
        return measure(path);
    };
}

// A variable path as given, relative to no directory of the test's.
setup_fn named_var(std::string given) {
    return [given](const std::string&, std::string& path) {
        path = given;
        return measure(path);
    };
}

// A variable file at `relative` below the test's directory, which may name
// subdirectories; expected lines show the directory as {dir}.
setup_fn var_file_named(std::string relative, std::string content) {
    return [relative, content](const std::string& dir, std::string& path) {
        path = dir + "/" + relative;
        for (std::size_t at = dir.size() + 1; (at = path.find('/', at)) != std::string::npos; ++at)
            mkdir(path.substr(0, at).c_str(), 0755);
        write_file(path, content);
        return measure(path);
    };
}

TEST_F(Catalogue, VariableRefusals) {
    const std::string attr("\x07\x00\x00\x00", 4);
    const std::string over_limit = repeat('\x5a', morvex::efivar_max_data + 1);
    const std::vector<refusal> cases = {
        {"empty file", var_file(""), {"Variable file too short for its attribute word: {path}"}},
        {"1-byte file",
         var_file(attr.substr(0, 1)),
         {"Variable file too short for its attribute word: {path}"}},
        {"2-byte file",
         var_file(attr.substr(0, 2)),
         {"Variable file too short for its attribute word: {path}"}},
        {"3-byte file",
         var_file(attr.substr(0, 3)),
         {"Variable file too short for its attribute word: {path}"}},
        {"directory",
         [](const std::string& dir, std::string& path) {
             path = dir + "/Dir-" + guid_text;
             mkdir(path.c_str(), 0755);
             return measure(path);
         },
         {"Variable file too short for its attribute word: {path}"}},
        {"data one byte over the limit in the file",
         var_file(attr + over_limit),
         {"Variable data over 65536 bytes in file {path}"}},
        {"data one byte over the limit on a pipe",
         [&](const std::string& dir, std::string& path) {
             path = dir + "/Piped-" + guid_text;
             run_options o = measure(path);
             o.in = stdin_kind::pipe_data;
             o.stdin_data = over_limit;
             return o;
         },
         {"Variable data over 65536 bytes on standard input"}},
        {"path of 1024 characters",
         [](const std::string& dir, std::string& path) {
             std::string head = dir + "/";
             path = head + repeat('V', 1024 - head.size() - 1 - guid_text.size()) + "-" + guid_text;
             return measure(path);
         },
         {"Variable path too long (over 1023 characters): {path}"}},
        // The path is quoted with each byte outside well-formed UTF-8 escaped.
        {"stray continuation byte in the name",
         var_named("Bad\x80Name"),
         {"Invalid variable name (not UTF-8, or beyond 16 bits): {dir}/Bad\\x80Name-" + guid_text}},
        {"name cut inside a two-byte sequence",
         var_named("Cut\xc3"),
         {"Invalid variable name (not UTF-8, or beyond 16 bits): {dir}/Cut\\xc3-" + guid_text}},
        {"overlong encoding of '/'",
         var_named("Over\xc0\xaflong"),
         {"Invalid variable name (not UTF-8, or beyond 16 bits): {dir}/Over\\xc0\\xaflong-" + guid_text}},
        {"bytes 0xfe 0xff",
         var_named("\xfe\xff"),
         {"Invalid variable name (not UTF-8, or beyond 16 bits): {dir}/\\xfe\\xff-" + guid_text}},
        {"character beyond 16 bits",
         var_named("Smile\xf0\x9f\x98\x80"),
         {"Invalid variable name (not UTF-8, or beyond 16 bits): {path}"}},
        {"malformed GUID",
         [](const std::string& dir, std::string& path) {
             path = dir + "/Name-8be4df61-93ca-11d2-aa0d";
             return measure(path);
         },
         {"Invalid or malformed GUID: 8be4df61-93ca-11d2-aa0d"}},
        {"FIFO with no writer",
         var_at("Fifo", [](const std::string& p) { make_fifo(p); }),
         {"Variable path is not a regular file: {path}"}},
        {"character device behind a link",
         var_at("Device",
                [](const std::string& p) {
                    if (symlink("/dev/zero", p.c_str()) != 0) throw std::runtime_error("symlink " + p);
                }),
         {"Variable path is not a regular file: {path}"}},
        {"no GUID in the file name", named_var("/nonexistent"), {"No GUID in variable path: /nonexistent"}},
        {"a directory's path", named_var("/tmp"), {"No GUID in variable path: /tmp"}},
        {"nothing behind the dash", named_var("Foo-"), {"No GUID in variable path: Foo-"}},
        {"newline inside the GUID text",
         named_var("Foo-8be4df61-93ca-11d2-aa0d\n-x"),
         {"Invalid or malformed GUID: 8be4df61-93ca-11d2-aa0d\\n-x"}},
        {"control characters and a backslash in the path",
         var_file_named("a\tb\\c\x01/Test-" + guid_text, std::string("\x07\0\0", 3)),
         {"Variable file too short for its attribute word: {dir}/a\\tb\\\\c\\x01/Test-" + guid_text}},
        {"path ending in '/'",
         [](const std::string& dir, std::string& path) {
             path = dir + "/";
             return measure(path);
         },
         {"No variable name in path: {path}"}},
    };
    expect_all_refused(root, cases);
}

// ---------------------------------------------------------------------------
// The image action.

const char* const unsupported = "Unsupported image type";
const char* const failed_header = "Failed to read header";
const char* const headers_in_directory = "Malformed header size - Ends inside the data directory";
const char* const headers_past_image = "Malformed header size - Larger than the image";
const char* const table_past_image = "Malformed section table - Runs past the end of the image";
const char* const raw_data_past_image = "Malformed section - Raw data runs past the end of the image";

// What the image action writes on standard error when the digest refuses
// with `code` after `message`.
std::vector<std::string> digest_refused(const std::string& message, const std::string& path, int code) {
    return {message, failed_header, "failed to get hash of " + path + ": " + std::to_string(code)};
}

// A small image whose one section runs to the end of the file: cutting it
// anywhere loses a part of the headers or of the section. Its directory
// stops after the base-relocation entry, to keep the headers short.
pe_recipe small_image(bool pe32plus) {
    pe_recipe s;
    s.pe32plus = pe32plus;
    s.nt_offset = 0x40;
    s.directory_count = 6;
    s.optional_size = pe32plus ? 112 + 6 * 8 : 96 + 6 * 8;
    s.header_size = static_cast<std::uint32_t>(offsets_of(s).section_table + 40);
    s.sections = {{s.header_size, 0x18, ".text"}};
    return s;
}

std::uint64_t round8(std::uint64_t n) {
    return (n + 7) & ~std::uint64_t{7};
}

// Every prefix of a small valid image, as its own file. Header fields past
// the cut read as zero; a cut within the last 7 bytes of a file whose size
// is a multiple of 8 loses nothing the digest can see, since the digest
// runs to the size raised to a multiple of 8 over a zero tail.
class CatalogueTruncation : public Catalogue, public ::testing::WithParamInterface<bool> {};

TEST_P(CatalogueTruncation, EveryPrefixOfASmallImage) {
    const bool pe32plus = GetParam();
    const pe_recipe recipe = small_image(pe32plus);
    const pe_offsets at = offsets_of(recipe);
    const bytes full = build_pe(recipe);
    const pe_section& sec = recipe.sections[0];
    ASSERT_EQ(full.size(), std::size_t{sec.raw_pointer} + sec.raw_size);
    ASSERT_EQ(full.size() % 8, 0u);
    // The size field's low byte alone falls short of the directory, so a
    // cut through the field reads as a size inside the directory.
    ASSERT_LT(recipe.header_size & 0xFF, at.cert_entry + 8);

    for (std::size_t len = 0; len < full.size(); ++len) {
        SCOPED_TRACE((pe32plus ? "PE32+ cut at " : "PE32 cut at ") + std::to_string(len));
        const std::string path = root + "/cut.efi";
        const bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(len));
        write_file(path, as_string(cut));
        const run_result r = run_morvex(digest(path));

        if (round8(len) == full.size()) {
            const bytes expected = sha256_ranges(cut, {{0, at.checksum},
                                                       {at.checksum + 4, at.cert_entry},
                                                       {at.cert_entry + 8, recipe.header_size},
                                                       {sec.raw_pointer, full.size()}});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(to_hex(bytes(r.out.begin(), r.out.end())),
                      "50ab5d6046e00043abb63dd810dd8b23" + to_hex(expected));
            continue;
        }
        std::vector<std::string> err;
        if (len == 0) {
            err = {"file " + path + " is empty or has no size"};
        } else if (len < at.nt + 2) {
            err = digest_refused(unsupported, path, 3);
        } else if (len < at.optional + 2) {
            err = digest_refused("Only IA32 or X64 images supported", path, 3);
        } else if (len < at.optional + 62) {
            err = digest_refused(headers_in_directory, path, 4);
        } else if (round8(len) < recipe.header_size) {
            err = digest_refused(headers_past_image, path, 4);
        } else {
            err = digest_refused(raw_data_past_image, path, 4);
        }
        expect_refused(r, err);
    }
}

INSTANTIATE_TEST_SUITE_P(Images, CatalogueTruncation, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "pe32plus" : "pe32"; });

// The built image `recipe`, with `patch` applied to its bytes.
setup_fn image(pe_recipe recipe, std::function<void(bytes&, const pe_offsets&)> patch = nullptr) {
    return [recipe, patch](const std::string& dir, std::string& path) {
        bytes b = build_pe(recipe);
        if (patch) patch(b, offsets_of(recipe));
        path = dir + "/image.efi";
        write_file(path, as_string(b));
        return digest(path);
    };
}

// A sparse file of `size` bytes: refused from its status, never read.
setup_fn sparse(off_t size) {
    return [size](const std::string& dir, std::string& path) {
        path = dir + "/huge.efi";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ftruncate(fd, size) != 0 || close(fd) != 0) throw std::runtime_error("sparse " + path);
        return digest(path);
    };
}

setup_fn named(std::string path_in) {
    return [path_in](const std::string&, std::string& path) {
        path = path_in;
        return digest(path);
    };
}

std::vector<std::string> refused(const char* message, int code) {
    return digest_refused(message, "{path}", code);
}

TEST_F(Catalogue, ImageRefusals) {
    pe_recipe base;  // PE32+, headers 0x400, NT headers at 0x80
    base.sections = {{0x400, 0x200, ".text"}, {0x600, 0x200, ".data"}};
    pe_recipe four_k = base;
    four_k.file_size = 0x1000;

    const std::vector<refusal> cases = {
        {"e_lfanew at the end of the data",
         image(base,
               [](bytes& b, const pe_offsets&) { put_u32(b, 0x3C, static_cast<std::uint32_t>(b.size())); }),
         refused(unsupported, 3)},
        {"e_lfanew just before the end of the data",
         image(base, [](bytes& b,
                        const pe_offsets&) { put_u32(b, 0x3C, static_cast<std::uint32_t>(b.size() - 1)); }),
         refused(unsupported, 3)},
        {"e_lfanew past the buffer",
         image(base, [](bytes& b, const pe_offsets&) { put_u32(b, 0x3C, 0x1000); }), refused(unsupported, 3)},
        {"e_lfanew near 2^32", image(base, [](bytes& b, const pe_offsets&) { put_u32(b, 0x3C, 0xFFFFFFFE); }),
         refused(unsupported, 3)},
        {"e_lfanew 2^32 - 1", image(base, [](bytes& b, const pe_offsets&) { put_u32(b, 0x3C, 0xFFFFFFFF); }),
         refused(unsupported, 3)},
        {"NumberOfSections 65535 in a 4 KiB file",
         image(four_k, [](bytes& b, const pe_offsets& at) { put_u16(b, at.nt + 6, 0xFFFF); }),
         refused(table_past_image, 4)},
        {"SizeOfOptionalHeader moves the table past the data",
         image(base, [](bytes& b, const pe_offsets& at) { put_u16(b, at.nt + 20, 0xFFF0); }),
         refused(table_past_image, 4)},
        {"section whose end wraps 32 bits from a high PointerToRawData",
         image(base,
               [](bytes& b, const pe_offsets& at) {
                   put_u32(b, at.section_table + 20, 0xFFFFFF00);  // + 0x200 wraps to 0x100
               }),
         refused(raw_data_past_image, 4)},
        {"section whose end wraps 32 bits from a huge SizeOfRawData",
         image(base,
               [](bytes& b, const pe_offsets& at) {
                   put_u32(b, at.section_table + 16, 0xFFFFFD00);  // 0x400 + this wraps to 0x100
               }),
         refused(raw_data_past_image, 4)},
        {"section starting just past the data",
         image(base, [](bytes& b, const pe_offsets& at) { put_u32(b, at.section_table + 20, 0x808); }),
         refused(raw_data_past_image, 4)},
        {"SizeOfHeaders beyond the file",
         image(base, [](bytes& b, const pe_offsets& at) { put_u32(b, at.optional + 60, 0x808); }),
         refused(headers_past_image, 4)},
        {"SizeOfHeaders 2^32 - 1",
         image(base, [](bytes& b, const pe_offsets& at) { put_u32(b, at.optional + 60, 0xFFFFFFFF); }),
         refused(headers_past_image, 4)},
        {"SizeOfHeaders one byte short of the certificate entry's end",
         image(base,
               [](bytes& b, const pe_offsets& at) {
                   put_u32(b, at.optional + 60, static_cast<std::uint32_t>(at.cert_entry + 7));
               }),
         refused(headers_in_directory, 4)},
        {"SizeOfHeaders 0",
         image(base, [](bytes& b, const pe_offsets& at) { put_u32(b, at.optional + 60, 0); }),
         refused(headers_in_directory, 4)},
        {"certificate Size larger than the data",
         image(base,
               [](bytes& b, const pe_offsets& at) {
                   put_u32(b, at.cert_entry, 0x700);
                   put_u32(b, at.cert_entry + 4, 0x101);
               }),
         refused("Malformed security header", 2)},
        {"certificate Size that wraps 32 bits",
         image(base,
               [](bytes& b, const pe_offsets& at) {
                   put_u32(b, at.cert_entry, 0x10);
                   put_u32(b, at.cert_entry + 4, 0xFFFFFFF8);
               }),
         refused("Malformed security header", 2)},
        {"certificate table past the file",
         image(base, [](bytes& b, const pe_offsets& at) { put_u32(b, at.cert_entry, 0x801); }),
         refused("Malformed security header", 2)},
        {"text file",
         [](const std::string& dir, std::string& path) {
             path = dir + "/notes.txt";
             write_file(path, "not an image\n");
             return digest(path);
         },
         refused(unsupported, 3)},
        {"empty file",
         [](const std::string& dir, std::string& path) {
             path = dir + "/empty.efi";
             write_file(path, "");
             return digest(path);
         },
         {"file {path} is empty or has no size"}},
        {"sparse file of 2^32 + 4096 bytes", sparse((off_t{1} << 32) + 4096), {"file {path} is too large"}},
        {"sparse file one byte over 2^32 - 8", sparse((off_t{1} << 32) - 7), {"file {path} is too large"}},
        {"directory",
         [](const std::string& dir, std::string& path) {
             path = dir + "/sub";
             mkdir(path.c_str(), 0755);
             return digest(path);
         },
         {"file {path} is not a regular file"}},
        {"FIFO with no writer",
         [](const std::string& dir, std::string& path) {
             path = make_fifo(dir + "/fifo.efi");
             return digest(path);
         },
         {"file {path} is not a regular file"}},
        {"newline in a missing file's name",
         [](const std::string& dir, std::string& path) {
             path = dir + "/no\nsuch";
             return digest(path);
         },
         {"failed to open file {dir}/no\\nsuch"}},
        {"/dev/stdin fed by a pipe",
         [](const std::string&, std::string& path) {
             path = "/dev/stdin";
             run_options o = digest(path);
             o.in = stdin_kind::pipe_data;
             o.stdin_data = "MZ";
             return o;
         },
         {"file {path} is not a regular file"}},
        {"/dev/zero", named("/dev/zero"), {"file {path} is not a regular file"}},
        {"missing file",
         [](const std::string& dir, std::string& path) {
             path = dir + "/missing.efi";
             return digest(path);
         },
         {"failed to open file {path}"}},
        {"unreadable file",
         [base](const std::string& dir, std::string& path) {
             path = dir + "/locked.efi";
             write_file(path, as_string(build_pe(base)));
             chmod(path.c_str(), 0);
             run_options o = digest(path);
             o.unprivileged = true;  // root reads it regardless of its mode
             return o;
         },
         {"failed to open file {path}"}},
    };
    expect_all_refused(root, cases);
}

// ---------------------------------------------------------------------------
// What is not a regular file is never opened, not even for a moment: the
// open of a FIFO or of a device is what acts on it.

// An inotify descriptor that sees every open of `path` (a link is followed).
// inotify merges an event into an identical one still queued before it, so
// closes are watched too: an open and close, then another open, count as two.
int watch_opens(const std::string& path) {
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) throw std::runtime_error("inotify_init1");
    if (inotify_add_watch(fd, path.c_str(), IN_OPEN | IN_CLOSE) < 0)
        throw std::runtime_error("inotify watch " + path);
    return fd;
}

// Opens reported since the last call.
int opens_seen(int watch) {
    alignas(inotify_event) char buf[4096];
    int opens = 0;
    for (ssize_t n; (n = read(watch, buf, sizeof buf)) > 0;) {
        for (char* p = buf; p < buf + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            if (e->mask & IN_OPEN) ++opens;
            p += sizeof(inotify_event) + e->len;
        }
    }
    return opens;
}

TEST_F(Catalogue, NeverOpensWhatIsNotARegularFile) {
    // The far end of a pseudo-terminal of the test's own: a device node that
    // no other process opens while the test watches it.
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) {
        if (std::getenv("CI") != nullptr) FAIL() << "no pseudo-terminal: " << std::strerror(errno);
        GTEST_SKIP() << "no pseudo-terminal: " << std::strerror(errno);
    }
    const std::string device = ptsname(terminal);
    const std::string fifo = make_fifo(root + "/Fifo-" + guid_text);
    const std::string link = root + "/Device-" + guid_text;
    ASSERT_EQ(symlink(device.c_str(), link.c_str()), 0);

    struct row {
        const char* name;
        run_options run;
        std::string watched;
        std::string err;
    };
    const std::vector<row> rows = {
        {"variable path a FIFO", measure(fifo), fifo, "Variable path is not a regular file: " + fifo},
        {"image path a FIFO", digest(fifo), fifo, "file " + fifo + " is not a regular file"},
        {"variable path a link to a device", measure(link), device,
         "Variable path is not a regular file: " + link},
        {"image path a link to a device", digest(link), device, "file " + link + " is not a regular file"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const int watch = watch_opens(r.watched);
        // Kernels before 6.5 report an O_PATH handle as an open, later ones
        // do not: the program's one type-reading handle counts as this
        // kernel counts it, and nothing beyond it may be opened.
        const int handle = open(r.run.args.back().c_str(), O_PATH | O_CLOEXEC);
        ASSERT_GE(handle, 0) << std::strerror(errno);
        close(handle);
        const int per_handle = opens_seen(watch);
        ASSERT_LE(per_handle, 1);
        expect_refused(run_morvex(r.run), {r.err});
        EXPECT_EQ(opens_seen(watch), per_handle) << r.watched << " was opened";
        // The watch itself sees an open of what it watches.
        const int probe = open(r.watched.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(probe, 0) << std::strerror(errno);
        close(probe);
        EXPECT_EQ(opens_seen(watch), 1);
        close(watch);
    }
    close(terminal);
}

// ---------------------------------------------------------------------------
// A small stack limit: each action still gives its record. Not under
// AddressSanitizer, whose stack frames are several times larger.

#ifndef MORVEX_TEST_ASAN
TEST_F(Catalogue, BothActionsRunOnASmallStack) {
    const std::string var = root + "/BootOrder-" + guid_text;
    const std::string data = std::string("\x01\x00\x02\x00", 4);
    write_file(var, std::string("\x07\x00\x00\x00", 4) + data);
    const std::string image = root + "/image.efi";
    pe_recipe recipe;
    recipe.sections = {{0x400, 0x200, ".text"}};
    write_file(image, as_string(build_pe(recipe)));

    // The variable's largest data, from a pipe and from a file.
    const std::string most(morvex::efivar_max_data, 'd');
    const std::string big = root + "/Big-" + guid_text;
    write_file(big, std::string(4, '\0') + most);
    run_options piped = measure(var);
    piped.in = stdin_kind::pipe_data;
    piped.stdin_data = most;

    std::vector<std::pair<const char*, run_options> > runs = {
        {"variable from a file", measure(var)},
        {"largest variable from a file", measure(big)},
        {"largest variable from a pipe", piped},
        {"image", digest(image)},
    };
    for (auto& [name, o] : runs) {
        SCOPED_TRACE(name);
        const run_result expected = run_morvex(o);
        ASSERT_EQ(expected.status, 0) << expected.err;
        // The environment sits on the same stack: an empty one leaves the
        // limit to the program whoever runs the test.
        o.stack_limit = 64 * 1024;
        o.environment = std::vector<std::string>{};
        const run_result r = run_morvex(o);
        EXPECT_FALSE(r.signalled) << r.status;
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.out == expected.out) << r.out.size() << " bytes, not the " << expected.out.size()
                                           << " of the record";
    }
}
#endif

// ---------------------------------------------------------------------------
// Leak checks: memcheck in the plain build, LeakSanitizer under ASan.

#ifdef MORVEX_TEST_ASAN

// Started again with MORVEX_TEST_LEAK_PROBE set, this program leaks one block
// and exits before its tests run: a child started the way the process tests
// start morvex must then be failed by LeakSanitizer.
void* volatile leak_probe_sink;
[[gnu::noinline]] void leak_one_block() {
    leak_probe_sink = std::malloc(4096);
    leak_probe_sink = nullptr;
}
const bool leak_probe_ran = [] {
    if (std::getenv("MORVEX_TEST_LEAK_PROBE") == nullptr) return false;
    leak_one_block();
    std::exit(0);
}();

TEST(LeakDetection, OnInChildProcesses) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    run_options o;
    o.program = "/usr/bin/env";
    o.args = {"MORVEX_TEST_LEAK_PROBE=1", self};
    run_result r = run_morvex(o);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("ERROR: LeakSanitizer: detected memory leaks"), std::string::npos) << r.err;
}

#else

constexpr const char* valgrind = "/usr/bin/valgrind";

// One run of each action, successful and refused, under memcheck: it must
// behave exactly as it does alone, with no error and no lost block.
TEST_F(Catalogue, MemcheckCleanForEachAction) {
    if (access(valgrind, X_OK) != 0) {
        if (std::getenv("CI") != nullptr) FAIL() << valgrind << " is missing";
        GTEST_SKIP() << valgrind << " is missing";
    }
    const std::string var = root + "/BootOrder-" + guid_text;
    write_file(var, std::string("\x07\x00\x00\x00\x01\x00\x02\x00", 8));
    const std::string image = root + "/image.efi";
    pe_recipe recipe;
    recipe.sections = {{0x400, 0x200, ".text"}, {0x600, 0x100, ".data"}};
    write_file(image, as_string(build_pe(recipe)));
    const std::string text = root + "/text.efi";
    write_file(text, "not an image\n");

    std::vector<std::pair<const char*, run_options> > runs;
    runs.emplace_back("variable from a file", measure(var));
    run_options piped = measure(var);
    piped.in = stdin_kind::pipe_data;
    piped.stdin_data = "piped data";
    runs.emplace_back("variable from a pipe", piped);
    runs.emplace_back("variable refused", measure(root + "/Bad\xc3-" + guid_text));
    runs.emplace_back("image digested", digest(image));
    runs.emplace_back("image refused", digest(text));
    run_options full = digest(image);
    full.out = stdout_kind::dev_full;
    runs.emplace_back("record write fails", full);

    for (auto& [name, alone] : runs) {
        SCOPED_TRACE(name);
        run_result expected = run_morvex(alone);
        run_options checked = alone;
        checked.program = valgrind;
        checked.args = {"--quiet", "--error-exitcode=99", "--leak-check=full",
                        "--errors-for-leak-kinds=definite,indirect,possible", MORVEX_BINARY};
        checked.args.insert(checked.args.end(), alone.args.begin(), alone.args.end());
        run_result r = run_morvex(checked);
        EXPECT_EQ(r.status, expected.status);
        EXPECT_EQ(r.out, expected.out);
        EXPECT_EQ(r.err, expected.err);
    }
}

#endif

}  // namespace

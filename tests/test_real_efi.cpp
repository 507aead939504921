// Boot images that the distribution ships, fetched by tests/fetch_efi_fixtures.sh
// into the directory that MORVEX_EFI_FIXTURES names. Each record must carry the
// digest that the image's own signature signs, the same digest as the unsigned
// build of the same program, and the digest that two independent signing tools
// compute. Off CI a missing fixture set or tool skips; on CI it fails.

#include "pe_builder.h"
#include "process_runner.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;
using byte_view = std::span<const std::uint8_t>;

// Owner GUID 605dab50-e046-4300-abb6-3dd810dd8b23 as it appears in the record.
constexpr std::array<std::uint8_t, 16> owner_guid = {0x50, 0xab, 0x5d, 0x60, 0x46, 0xe0, 0x00, 0x43,
                                                     0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23};

// A digest as lower-case hex, or the reason there is none.
struct found {
    std::string hex;
    std::string error;
};

// Builds a byte vector from the view and hands it to morvex_test::to_hex.
std::string to_hex(byte_view b) {
    return morvex_test::to_hex(bytes(b.begin(), b.end()));
}

// CI counts as set only when it is present and non-empty, so an empty CI behaves like a local run:
// missing fixtures or tools skip instead of failing.
bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0';
}

// ---- PE facts, read with bounds checks -------------------------------------

bool load_le(byte_view b, std::uint64_t off, unsigned width, std::uint64_t& out) {
    // The bounds test is written as width > size - off, after off <= size is known, so off + width
    // cannot overflow. For size 10, off 8, width 4: 4 > 2, so it returns false. Bytes are
    // assembled least significant first, so 4D 5A reads as 0x5A4D.
    if (off > b.size() || width > b.size() - off) return false;
    out = 0;
    for (unsigned i = 0; i < width; ++i) out |= std::uint64_t{b[off + i]} << (8 * i);
    return true;
}

struct pe_facts {
    std::uint64_t checksum_at = 0;    // file offset of CheckSum
    std::uint64_t cert_entry_at = 0;  // file offset of data-directory entry 4
    std::uint64_t cert_offset = 0;    // certificate table: file offset and size
    std::uint64_t cert_size = 0;
    // Signed means only that certificate entry 4 has a non-zero size; whether its offset lies
    // inside the file is checked later by embedded_digests.
    bool is_signed() const { return cert_size != 0; }
};

// Nothing when `b` is not an MZ-prefixed PE32/PE32+ image with a certificate entry.
std::optional<pe_facts> read_pe(byte_view b) {
    std::uint64_t mz = 0, nt = 0, sig = 0, magic = 0, opt_size = 0, dir_count = 0;
    // 0x5A4D is the bytes 'M' 'Z' read little-endian.
    if (!load_le(b, 0, 2, mz) || mz != 0x5A4D) return std::nullopt;
    // The 4-byte field at 0x3C gives the offset of the NT headers, which must start with the
    // signature "PE\0\0".
    if (!load_le(b, 0x3C, 4, nt) || !load_le(b, nt, 4, sig) || sig != 0x00004550) return std::nullopt;
    // The optional header follows the 4-byte signature and the 20-byte COFF header, and
    // SizeOfOptionalHeader sits 16 bytes into the COFF header, at nt + 20.
    const std::uint64_t opt = nt + 24;
    if (!load_le(b, nt + 20, 2, opt_size) || !load_le(b, opt, 2, magic)) return std::nullopt;
    std::uint64_t dirs = 0;
    // PE32 (0x10B) starts its data directories 96 bytes into the optional header, and PE32+
    // (0x20B) starts them at 112 because its wider fields push them back. Any other magic rejects
    // the file.
    if (magic == 0x10B) {
        dirs = 96;
    } else if (magic == 0x20B) {
        dirs = 112;
    } else {
        return std::nullopt;
    }
    // NumberOfRvaAndSizes is the 4-byte word just before the directories. It must announce at
    // least five entries, and the optional header must be long enough for five 8-byte entries, so
    // that index 4 (the certificate table) exists.
    if (!load_le(b, opt + dirs - 4, 4, dir_count) || dir_count < 5 || opt_size < dirs + 5 * 8)
        return std::nullopt;
    pe_facts f;
    // CheckSum lies at offset 64 in both formats.
    f.checksum_at = opt + 64;
    // Entry 4 starts 4 * 8 bytes into the directories. It holds the offset and size of the
    // certificate table.
    f.cert_entry_at = opt + dirs + 4 * 8;
    if (!load_le(b, f.cert_entry_at, 4, f.cert_offset) || !load_le(b, f.cert_entry_at + 4, 4, f.cert_size))
        return std::nullopt;
    return f;
}

// ---- Authenticode PKCS#7 ---------------------------------------------------

struct tlv {
    std::uint8_t tag = 0;
    byte_view value;
    byte_view rest;  // what follows the element
};

// One DER element with a single-byte tag and a definite length.
std::optional<tlv> next_tlv(byte_view in) {
    // Rejects input too short for a tag and a length byte, and rejects the high-tag-number form,
    // where the low five tag bits are all ones.
    if (in.size() < 2 || (in[0] & 0x1F) == 0x1F) return std::nullopt;
    std::size_t head = 2;
    std::size_t len = in[1];
    // Long form: the low 7 bits give the count of length bytes, from 1 to 4. A count of 0
    // (indefinite length) is rejected. For 82 01 00 the count is n = 2, so len = 256 and head = 4.
    if (len & 0x80) {
        const std::size_t n = len & 0x7F;
        if (n == 0 || n > 4 || in.size() < 2 + n) return std::nullopt;
        len = 0;
        for (std::size_t i = 0; i < n; ++i) len = (len << 8) | in[2 + i];
        head += n;
    }
    // The content must fit in what remains. The rest may be empty and is where the caller reads
    // the next sibling.
    if (len > in.size() - head) return std::nullopt;
    return tlv{in[0], in.subspan(head, len), in.subspan(head + len)};
}

// SpcIndirectDataContent ::= SEQUENCE { data SEQUENCE, messageDigest DigestInfo }
// DigestInfo ::= SEQUENCE { SEQUENCE { algorithm OID, parameters }, digest OCTET STRING }
found digest_of_indirect_data(byte_view der) {
    // These are the content bytes of the only digest OID accepted. Any other algorithm gives an
    // error, not a digest.
    constexpr std::array<std::uint8_t, 9> sha256_oid = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
    auto outer = next_tlv(der);
    if (!outer || outer->tag != 0x30) return {"", "SpcIndirectDataContent is not a SEQUENCE"};
    // The first element is only stepped over. DigestInfo is read from what follows it inside the
    // outer SEQUENCE.
    auto data = next_tlv(outer->value);
    if (!data || data->tag != 0x30) return {"", "no SpcAttributeTypeAndOptionalValue"};
    auto info = next_tlv(data->rest);
    if (!info || info->tag != 0x30) return {"", "no DigestInfo"};
    auto algorithm = next_tlv(info->value);
    if (!algorithm || algorithm->tag != 0x30) return {"", "no digest AlgorithmIdentifier"};
    auto oid = next_tlv(algorithm->value);
    if (!oid || oid->tag != 0x06) return {"", "no digest algorithm OID"};
    if (!std::equal(oid->value.begin(), oid->value.end(), sha256_oid.begin(), sha256_oid.end()))
        return {"", "digest algorithm is not SHA-256"};
    // The digest is read after the whole AlgorithmIdentifier, so any parameters inside it are
    // skipped.
    auto value = next_tlv(algorithm->rest);
    if (!value || value->tag != 0x04 || value->value.size() != 32)
        return {"", "no 32-byte digest OCTET STRING"};
    return {to_hex(value->value), ""};
}

// The digest that an Authenticode SignedData (DER) signs.
found digest_of_signed_data(byte_view der) {
    // d2i_PKCS7 advances the pointer it is given, so a copy is passed and der stays untouched.
    const unsigned char* p = der.data();
    std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())),
                                                     PKCS7_free);
    if (!p7) return {"", "not a PKCS#7 structure"};
    if (!PKCS7_type_is_signed(p7.get()) || p7->d.sign == nullptr || p7->d.sign->contents == nullptr)
        return {"", "not PKCS#7 SignedData"};
    const PKCS7* content = p7->d.sign->contents;
    char type[64] = {};
    // no_name = 1 writes the dotted numeric form that is compared next. The zero-filled buffer
    // stays terminated even if the text is cut at 64 bytes.
    OBJ_obj2txt(type, sizeof type, content->type, 1);
    if (std::string(type) != "1.3.6.1.4.1.311.2.1.4")
        return {"", std::string("content type is ") + type + ", not SpcIndirectDataContent"};
    const ASN1_TYPE* other = content->d.other;
    // With V_ASN1_SEQUENCE, OpenSSL keeps the element's full DER encoding, tag and length
    // included, which is why digest_of_indirect_data begins by reading an outer SEQUENCE.
    if (other == nullptr || other->type != V_ASN1_SEQUENCE) return {"", "content is missing"};
    const ASN1_STRING* seq = other->value.sequence;
    return digest_of_indirect_data(
        byte_view(ASN1_STRING_get0_data(seq), static_cast<std::size_t>(ASN1_STRING_length(seq))));
}

// Digests of every PKCS#7 entry in the image's certificate table.
std::vector<found> embedded_digests(byte_view image, const pe_facts& pe) {
    std::vector<found> out;
    // Written as a subtraction so that cert_offset + cert_size cannot overflow. A table that runs
    // past the end of the file yields a single error entry.
    if (pe.cert_offset > image.size() || pe.cert_size > image.size() - pe.cert_offset)
        return {{"", "certificate table lies outside the file"}};
    const byte_view table = image.subspan(pe.cert_offset, pe.cert_size);
    std::uint64_t off = 0;
    // WIN_CERTIFICATE: dwLength (4), wRevision (2), wCertificateType (2), bCertificate.
    while (off + 8 <= table.size()) {
        std::uint64_t length = 0, type = 0;
        if (!load_le(table, off, 4, length) || !load_le(table, off + 6, 2, type)) break;
        // dwLength includes the 8-byte header. A length below 8 or past the end of the table stops
        // the walk with an error entry.
        if (length < 8 || length > table.size() - off) {
            out.push_back({"", "WIN_CERTIFICATE length out of range"});
            break;
        }
        // Type 0x0002 is PKCS#7 SignedData. Entries of other types are skipped without an entry in
        // the result.
        if (type == 0x0002) out.push_back(digest_of_signed_data(table.subspan(off + 8, length - 8)));
        // Entries are 8-byte aligned: a length of 1413 moves off forward by 1416.
        off += (length + 7) & ~std::uint64_t{7};
    }
    // Callers then always see at least one element, so a signed image that has no PKCS#7 entry
    // fails their error check.
    if (out.empty()) out.push_back({"", "no PKCS#7 entry in the certificate table"});
    return out;
}

// ---- fixtures ---------------------------------------------------------------

bytes read_bytes(const fs::path& path) {
    // A file that cannot be read gives an empty vector, which read_pe then rejects.
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// name is the key that pairs.txt uses and the sort key; path is what morvex and the tools are run
// on; data is the whole file.
struct image_case {
    std::string name;  // relative to the fixture directory
    std::string path;
    bytes data;
    pe_facts pe;
};

struct fixture_set {
    std::string missing;  // why the set cannot be used; empty when it can
    fs::path dir;
    std::vector<image_case> images;
    std::vector<std::pair<std::string, std::string>> pairs;  // signed, unsigned
    const image_case* find(const std::string& name) const {
        for (const auto& image : images)
            if (image.name == name) return &image;
        return nullptr;
    }
};

fixture_set load_fixtures() {
    fixture_set set;
    const char* env = std::getenv("MORVEX_EFI_FIXTURES");
    if (env == nullptr || *env == '\0') {
        set.missing = "MORVEX_EFI_FIXTURES is not set (tests/fetch_efi_fixtures.sh DIR fetches them)";
        return set;
    }
    set.dir = env;
    std::error_code ec;
    // The error_code overloads keep a bad directory from throwing. A missing directory or an
    // iteration error leaves the set as described by missing or by an empty image list.
    if (!fs::is_directory(set.dir, ec)) {
        set.missing = "fixture directory " + set.dir.string() + " does not exist";
        return set;
    }
    for (const auto& entry : fs::recursive_directory_iterator(set.dir, ec)) {
        if (!entry.is_regular_file()) continue;
        bytes data = read_bytes(entry.path());
        auto pe = read_pe(data);
        // Files that are not PE images, pairs.txt among them, are left out without a message.
        if (!pe) continue;
        set.images.push_back(
            {fs::relative(entry.path(), set.dir).string(), entry.path().string(), std::move(data), *pe});
    }
    // Sorting by relative name gives every test the same image order, whatever order the directory
    // yields.
    std::sort(set.images.begin(), set.images.end(),
              [](const image_case& a, const image_case& b) { return a.name < b.name; });
    // pairs.txt is still read so that the set is complete. A non-empty missing makes
    // RealEfi::SetUp skip or fail before any test body runs.
    if (set.images.empty()) set.missing = "no PE image under " + set.dir.string();

    std::ifstream pairs(set.dir / "pairs.txt");
    std::string line;
    while (std::getline(pairs, line)) {
        // Lines without a tab are ignored. Everything before the first tab is the signed name and
        // everything after it is the unsigned name.
        const auto tab = line.find('\t');
        if (tab != std::string::npos) set.pairs.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
    return set;
}

const fixture_set& fixtures() {
    // Built on first use and then shared by every test in the program, so the fixture tree is read
    // only once.
    static const fixture_set set = load_fixtures();
    return set;
}

// ---- oracles ----------------------------------------------------------------

std::string on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    // With PATH unset it searches /usr/bin:/bin. An empty PATH component stands for the current
    // directory.
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        // The first executable match wins, as in a shell lookup.
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// A throwaway RSA key and self-signed certificate for the signing tool.
bool write_signer(const std::string& key_path, const std::string& cert_path) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert) return false;
    X509_NAME* name = X509_get_subject_name(cert.get());
    const auto* cn = reinterpret_cast<const unsigned char*>("morvex test signer");
    // Version value 2 means X.509 v3. The certificate is valid from now for 24 hours and is
    // self-signed: the issuer is set to the subject and it is signed with its own key using
    // SHA-256.
    if (X509_set_version(cert.get(), 2) != 1 || ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600) == nullptr ||
        X509_set_pubkey(cert.get(), key.get()) != 1 ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0) != 1 ||
        X509_set_issuer_name(cert.get(), name) != 1 || X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
        return false;
    // The files are opened only once the certificate is complete. The unique_ptrs close them on
    // every return, which flushes the PEM text before any tool reads it.
    std::unique_ptr<FILE, decltype(&std::fclose)> k(std::fopen(key_path.c_str(), "w"), std::fclose);
    std::unique_ptr<FILE, decltype(&std::fclose)> c(std::fopen(cert_path.c_str(), "w"), std::fclose);
    return k && c && PEM_write_PrivateKey(k.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
           PEM_write_X509(c.get(), cert.get()) == 1;
}

struct oracle_set {
    std::string missing;
    std::string osslsigncode, sbsign;
    std::string tmp, key, cert;
    // If either tool is absent, no temporary directory or key is made, and missing names each
    // absent tool, for example "oracle not installed: osslsigncode sbsign".
    oracle_set() {
        osslsigncode = on_path("osslsigncode");
        sbsign = on_path("sbsign");
        if (osslsigncode.empty() || sbsign.empty()) {
            missing = std::string("oracle not installed:") + (osslsigncode.empty() ? " osslsigncode" : "") +
                      (sbsign.empty() ? " sbsign" : "");
            return;
        }
        tmp = morvex_test::make_temp_dir();
        key = tmp + "/signer.key";
        cert = tmp + "/signer.crt";
        if (!write_signer(key, cert)) missing = "could not make a throwaway signing key";
    }
    ~oracle_set() {
        // Removes only a directory that the constructor created. Deleted copying below keeps the
        // tree from being removed twice.
        if (!tmp.empty()) morvex_test::remove_tree(tmp);
    }
    oracle_set(const oracle_set&) = delete;
    oracle_set& operator=(const oracle_set&) = delete;
};

const oracle_set& oracles() {
    // Constructed on first call. Only RealEfiOracles uses it, so a run that filters those tests
    // out never looks for tools or generates a key.
    static const oracle_set set;
    return set;
}

std::string describe(const morvex_test::run_result& r) {
    return "exit status " + std::to_string(r.status) + (r.signalled ? " (signal)" : "") +
           ", stderr: " + r.err;
}

// Runs TOOL ARGS, which must write a DER SignedData to OUT, and takes its digest.
found tool_digest(const std::string& tool, std::vector<std::string> args, const std::string& out) {
    morvex_test::run_options o;
    o.program = tool;
    o.args = std::move(args);
    const auto r = morvex_test::run_morvex(o);
    // A signal or a non-zero exit becomes an error naming the tool. If the tool exits cleanly but
    // writes no file, the empty read fails below as "not a PKCS#7 structure".
    if (r.signalled || r.status != 0) return {"", tool + ": " + describe(r)};
    const bytes der = read_bytes(out);
    found f = digest_of_signed_data(der);
    if (!f.error.empty()) f.error = tool + " output: " + f.error;
    return f;
}

struct oracle_digests {
    found osslsigncode, sbsign;
};

// Both oracle tests share this cache, keyed by image path, so each tool runs once per image. The
// returned reference stays valid because std::map insertions move no existing element.
const oracle_digests& oracle_digests_of(const image_case& image) {
    static std::map<std::string, oracle_digests> cache;
    static int serial = 0;
    auto it = cache.find(image.path);
    if (it != cache.end()) return it->second;
    const oracle_set& tools = oracles();
    // Neither tool overwrites an existing output file: every run gets a new name.
    const std::string stem = tools.tmp + "/" + std::to_string(serial++);
    oracle_digests d;
    // Both tool outputs are parsed by the same digest_of_signed_data that reads embedded
    // signatures, so all three digests are extracted the same way.
    d.osslsigncode = tool_digest(
        tools.osslsigncode, {"extract-data", "-h", "sha256", "-in", image.path, "-out", stem + ".data.der"},
        stem + ".data.der");
    d.sbsign = tool_digest(tools.sbsign,
                           {"--key", tools.key, "--cert", tools.cert, "--detached", "--output",
                            stem + ".detached.der", image.path},
                           stem + ".detached.der");
    return cache.emplace(image.path, std::move(d)).first->second;
}

// ---- morvex -----------------------------------------------------------------

found record_digest(const std::string& path) {
    // Exit status 0 is not enough: any stderr output is an error, and stdout must be exactly 48
    // bytes, a 16-byte owner GUID followed by a 32-byte digest.
    const auto r = morvex_test::run_morvex({"-s", path});
    if (r.signalled || r.status != 0) return {"", "morvex -s: " + describe(r)};
    if (!r.err.empty()) return {"", "morvex -s wrote to stderr: " + r.err};
    if (r.out.size() != 48) return {"", "record of " + std::to_string(r.out.size()) + " bytes"};
    const auto* p = reinterpret_cast<const std::uint8_t*>(r.out.data());
    if (!std::equal(owner_guid.begin(), owner_guid.end(), p))
        return {"", "owner GUID is " + to_hex(byte_view(p, 16))};
    return {to_hex(byte_view(p + 16, 32)), ""};
}

class RealEfi : public ::testing::Test {
protected:
    void SetUp() override { require(fixtures().missing); }

    // An empty reason passes. GTEST_FAIL and GTEST_SKIP return only from require, so a caller must
    // not depend on them to stop its own body; in SetUp, gtest then skips the test body.
    static void require(const std::string& missing) {
        if (missing.empty()) return;
        if (in_ci()) GTEST_FAIL() << missing;
        GTEST_SKIP() << missing;
    }
};

class RealEfiOracles : public RealEfi {
protected:
    void SetUp() override {
        RealEfi::SetUp();
        // require cannot stop this SetUp, so the result is checked here. Otherwise the tools would
        // be searched for and a key made even when the fixtures are missing.
        if (IsSkipped() || HasFatalFailure()) return;
        require(oracles().missing);
    }
};

TEST_F(RealEfi, RecordCarriesTheDigestThatTheImagesOwnSignatureSigns) {
    int signed_images = 0;
    for (const auto& image : fixtures().images) {
        if (!image.pe.is_signed()) continue;
        ++signed_images;
        SCOPED_TRACE(image.name);
        const found record = record_digest(image.path);
        EXPECT_EQ(record.error, "");
        // Every PKCS#7 entry in the certificate table must carry the digest in the record, not
        // only the first one.
        for (const found& embedded : embedded_digests(image.data, image.pe)) {
            EXPECT_EQ(embedded.error, "");
            // Digests are compared only when neither side reported an error, so one failure is not
            // reported a second time as a hex mismatch.
            if (record.error.empty() && embedded.error.empty()) {
                EXPECT_EQ(record.hex, embedded.hex);
            }
        }
    }
    // Run last, so a set without signed images is reported only after every image has been
    // checked.
    require(signed_images == 0 ? "no signed image among the fixtures" : "");
}

TEST_F(RealEfi, SignedImageAndItsUnsignedBuildGiveTheSameRecord) {
    const auto& set = fixtures();
    // An empty pair list leaves the loop below with nothing to do after require returns.
    require(set.pairs.empty() ? "no signed/unsigned pairs in " + (set.dir / "pairs.txt").string() : "");
    // One lambda call per pair, so that a failed ASSERT ends only that pair.
    for (const auto& pair : set.pairs)
        [&] {
            const auto& [signed_name, unsigned_name] = pair;
            SCOPED_TRACE(signed_name + " / " + unsigned_name);
            const image_case* s = set.find(signed_name);
            const image_case* u = set.find(unsigned_name);
            ASSERT_NE(s, nullptr);
            ASSERT_NE(u, nullptr);
            ASSERT_TRUE(s->pe.is_signed());
            // The unsigned build must have an empty certificate entry.
            ASSERT_EQ(u->pe.cert_offset, 0u);
            ASSERT_EQ(u->pe.cert_size, 0u);

            // The pair is genuine: the signed file is the unsigned one padded with
            // zeros to a multiple of 8, with the certificate table appended and only
            // CheckSum and the certificate entry changed.
            const std::size_t padded = (u->data.size() + 7) & ~std::size_t{7};
            ASSERT_EQ(s->pe.cert_offset, padded);
            ASSERT_EQ(s->pe.cert_offset + s->pe.cert_size, s->data.size());
            std::size_t differing = 0;
            // The two ASSERTs above make s->data at least padded bytes long, so indexing it up to
            // padded stays in range. Bytes past the end of the unsigned file must be zero.
            for (std::size_t i = 0; i < padded; ++i) {
                const bool excluded = (i >= s->pe.checksum_at && i < s->pe.checksum_at + 4) ||
                                      (i >= s->pe.cert_entry_at && i < s->pe.cert_entry_at + 8);
                const std::uint8_t want = i < u->data.size() ? u->data[i] : 0;
                if (!excluded && s->data[i] != want) ++differing;
            }
            ASSERT_EQ(differing, 0u) << "not the same build";

            // This checks the record only after the file comparison shows the pair is the same
            // build, so a digest mismatch is not blamed on a bad pair.
            const found from_signed = record_digest(s->path);
            const found from_unsigned = record_digest(u->path);
            ASSERT_EQ(from_signed.error, "");
            ASSERT_EQ(from_unsigned.error, "");
            EXPECT_EQ(from_signed.hex, from_unsigned.hex);
        }();
}

// Checks the oracles themselves, without morvex: on every image the two tools
// agree, and on a signed image they agree with the signature it carries.
TEST_F(RealEfiOracles, ToolsAgreeWithEachOtherAndWithEmbeddedSignatures) {
    for (const auto& image : fixtures().images)
        [&] {
            SCOPED_TRACE(image.name);
            const oracle_digests& d = oracle_digests_of(image);
            ASSERT_EQ(d.osslsigncode.error, "");
            ASSERT_EQ(d.sbsign.error, "");
            // The two tools are compared on every image, unsigned ones included.
            EXPECT_EQ(d.osslsigncode.hex, d.sbsign.hex);
            if (!image.pe.is_signed()) return;
            for (const found& embedded : embedded_digests(image.data, image.pe)) {
                ASSERT_EQ(embedded.error, "");
                // Compared with osslsigncode alone; when the comparison with sbsign above passes,
                // this also matches sbsign.
                EXPECT_EQ(embedded.hex, d.osslsigncode.hex);
            }
        }();
}

TEST_F(RealEfiOracles, RecordAgreesWithBothToolsOnEveryImage) {
    for (const auto& image : fixtures().images)
        [&] {
            SCOPED_TRACE(image.name);
            const oracle_digests& d = oracle_digests_of(image);
            ASSERT_EQ(d.osslsigncode.error, "");
            ASSERT_EQ(d.sbsign.error, "");
            const found record = record_digest(image.path);
            ASSERT_EQ(record.error, "");
            // Each comparison is tagged with its tool so that a failure shows which oracle
            // disagrees.
            EXPECT_EQ(record.hex, d.osslsigncode.hex) << "osslsigncode extract-data";
            EXPECT_EQ(record.hex, d.sbsign.hex) << "sbsign --detached";
        }();
}

}  // namespace

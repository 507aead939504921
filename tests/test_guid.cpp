#include <gtest/gtest.h>

#include <string>

#include "morvex/guid.h"

namespace {

using morvex::efi_guid;

constexpr int ok = 0;
constexpr int bad = morvex::guid_malformed;

struct guid_case {
    const char* text;
    int rc;
    const char* bytes;  // expected GUID in hex when rc is 0
};

// 67 45 23 01 ab 89 ef cd 01 23 45 67 89 ab cd ef
constexpr const char* reference = "67452301ab89efcd0123456789abcdef";

const guid_case guid_cases[] = {
    {"01234567-89ab-cdef-0123-456789abcdef", ok, reference},
    {"01234567-89AB-CDEF-0123-456789ABCDEF", ok, reference},
    {"01234567-89aB-CdEf-0123-456789AbCdEf", ok, reference},
    // Anything after the last byte is ignored.
    {"01234567-89ab-cdef-0123-456789abcdef\n", ok, reference},
    {"01234567-89ab-cdef-0123-456789abcdef-more", ok, reference},
    {"01234567-89ab-cdef-0123-456789abcdef0123", ok, reference},
    // Short groups.
    {"1-2-3-0123-456789abcdef", ok, "01000000020003000123456789abcdef"},
    {"01234567-89ab-cdef-abc-456789abcdef", ok, "67452301ab89efcdab0c456789abcdef"},
    {"01234567-89ab-cdef-0123-456789abcde", ok, "67452301ab89efcd0123456789abcd0e"},
    {"01234567-89ab-cdef-0123-456789abcdeg", ok, "67452301ab89efcd0123456789abcd0e"},
    {"01234567-89ab-cdef-0123-456789abcd", bad, nullptr},
    // The second byte of a two-digit fourth group reads the '-' as a sign.
    {"01234567-89ab-cdef-01-456789abcdef", bad, nullptr},
    // Missing or misplaced dashes, overlong groups.
    {"0123456789abcdef0123456789abcdef", bad, nullptr},
    {"0123456789ab-cdef-0123-456789abcdef", bad, nullptr},
    {"01234567-89abcdef-0123-456789abcdef", bad, nullptr},
    {"01234567-89ab-cdef0123-456789abcdef", bad, nullptr},
    {"01234567-89ab-cdef-0123456789abcdef", bad, nullptr},
    {"012345678-89ab-cdef-0123-456789abcdef", bad, nullptr},
    {"01234567-89abc-cdef-0123-456789abcdef", bad, nullptr},
    {"01234567-89ab-cdef-01234-56789abcdef", bad, nullptr},
    {"01234567_89ab-cdef-0123-456789abcdef", bad, nullptr},
    // Prefixes and signs use up the width.
    {"0x1234-89ab-cdef-0123-456789abcdef", ok, "34120000ab89efcd0123456789abcdef"},
    {"0x01234567-89ab-cdef-0123-456789abcdef", bad, nullptr},
    {"01234567-0x12-cdef-0123-456789abcdef", ok, "674523011200efcd0123456789abcdef"},
    {"01234567-0x1234-cdef-0123-456789abcdef", bad, nullptr},
    {"+1234567-89ab-cdef-0123-456789abcdef", ok, "67452301ab89efcd0123456789abcdef"},
    {"+01234567-89ab-cdef-0123-456789abcdef", bad, nullptr},
    // A negative number keeps only the bits its field holds.
    {"01234567--1-cdef-0123-456789abcdef", ok, "67452301ffffefcd0123456789abcdef"},
    // White space before numbers is skipped, but not before a '-'.
    {" 01234567-89ab-cdef-0123-456789abcdef", ok, reference},
    {"01234567- 89ab-\tcdef-\n0123- 456789abcdef", ok, reference},
    {"01234567-89ab-cdef-01 23-45 67 89 ab cd ef", ok, reference},
    {"01234567 -89ab-cdef-0123-456789abcdef", bad, nullptr},
    {"", bad, nullptr},
    {" \t\n\v\f\r", bad, nullptr},
    {"g1234567-89ab-cdef-0123-456789abcdef", bad, nullptr},
};

efi_guid from_hex(const char* hex) {
    std::string digits;
    for (const char* p = hex; *p != '\0'; ++p)
        if (*p != ' ') digits += *p;
    efi_guid g{};
    for (std::size_t i = 0; i < g.bytes.size(); ++i)
        g.bytes[i] = static_cast<std::uint8_t>(std::stoul(digits.substr(2 * i, 2), nullptr, 16));
    return g;
}

TEST(ParseGuid, TextForms) {
    for (const auto& c : guid_cases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        efi_guid g{};
        g.bytes.fill(0x5a);
        EXPECT_EQ(morvex::parse_guid(g, c.text), c.rc);
        if (c.rc == ok) {
            EXPECT_EQ(g.bytes, from_hex(c.bytes).bytes);
        } else {
            efi_guid untouched{};
            untouched.bytes.fill(0x5a);
            EXPECT_EQ(g.bytes, untouched.bytes);
        }
    }
}

}  // namespace

// Quoting outside text in a diagnostic: whatever a path holds, the line that
// quotes it is plain printable text that no terminal acts on and no line
// reader splits.

#include "morvex/printable.h"

#include <gtest/gtest.h>

#include <locale.h>
#include <wctype.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

using morvex::printable;

std::string hex_escape(unsigned byte) {
    char s[8];
    std::snprintf(s, sizeof s, "\\x%02x", byte);
    return s;
}

TEST(Printable, EveryAsciiByte) {
    for (unsigned b = 0; b < 0x80; ++b) {
        SCOPED_TRACE(b);
        const std::string in(1, static_cast<char>(b));
        std::string want;
        if (b == '\\') {
            want = "\\\\";
        } else if (b == '\n') {
            want = "\\n";
        } else if (b == '\t') {
            want = "\\t";
        } else if (b < 0x20 || b == 0x7f) {
            want = hex_escape(b);
        } else {
            want = in;  // printable ASCII passes unchanged
        }
        EXPECT_EQ(printable("a" + in + "z"), "a" + want + "z");
    }
}

// U+0080 to U+009F: well-formed UTF-8, but terminals act on them (U+009B is
// CSI, U+0085 ends a line), so each byte is escaped.
TEST(Printable, EveryC1Control) {
    for (unsigned cp = 0x80; cp <= 0x9f; ++cp) {
        SCOPED_TRACE(cp);
        const std::string in{'\xc2', static_cast<char>(cp)};
        EXPECT_EQ(printable(in), "\\xc2" + hex_escape(cp));
    }
}

// No byte from 0x80 up is well-formed UTF-8 on its own: 0x9b alone is CSI on
// an 8-bit terminal.
TEST(Printable, EveryLoneHighByte) {
    for (unsigned b = 0x80; b <= 0xff; ++b) {
        SCOPED_TRACE(b);
        EXPECT_EQ(printable(std::string{'[', static_cast<char>(b), ']'}), "[" + hex_escape(b) + "]");
    }
}

TEST(Printable, Table) {
    struct row {
        const char* name;
        std::string in;
        std::string want;
    };
    const std::vector<row> rows = {
        // Ordinary text passes unchanged.
        {"empty", "", ""},
        {"accented Latin", "Ünïcödé-çà", "Ünïcödé-çà"},
        {"CJK", "变量名-日本語", "变量名-日本語"},
        {"no-break space, just past the C1 block", "a\xc2\xa0z", "a\xc2\xa0z"},
        {"last 2-byte character", "\xdf\xbf", "\xdf\xbf"},
        {"first 3-byte character", "\xe0\xa0\x80", "\xe0\xa0\x80"},
        {"last character before the surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf"},
        {"first character after the surrogates", "\xee\x80\x80", "\xee\x80\x80"},
        {"replacement character", "\xef\xbf\xbd", "\xef\xbf\xbd"},
        {"4-byte character", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"last code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {"neighbours of the separators", "\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},

        // Line and paragraph separators split a line for Unicode-aware readers.
        {"U+2028", "a\xe2\x80\xa8z", "a\\xe2\\x80\\xa8z"},
        {"U+2029", "a\xe2\x80\xa9z", "a\\xe2\\x80\\xa9z"},

        // Ill-formed UTF-8: every byte that belongs to no well-formed sequence.
        {"overlong '/' in 2 bytes", "\xc0\xaf", "\\xc0\\xaf"},
        {"overlong NUL", "\xc0\x80", "\\xc0\\x80"},
        {"overlong in 2 bytes from 0xc1", "\xc1\xbf", "\\xc1\\xbf"},
        {"overlong '/' in 3 bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"overlong U+07FF in 3 bytes", "\xe0\x9f\xbf", "\\xe0\\x9f\\xbf"},
        {"overlong in 4 bytes", "\xf0\x80\x80\xaf", "\\xf0\\x80\\x80\\xaf"},
        {"overlong U+FFFF in 4 bytes", "\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf"},
        {"first surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"last surrogate", "\xed\xbf\xbf", "\\xed\\xbf\\xbf"},
        {"surrogate pair", "\xed\xa0\xbd\xed\xb8\x80", "\\xed\\xa0\\xbd\\xed\\xb8\\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"lead byte 0xf5", "\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
        {"2-byte sequence cut at the end", "ab\xc3", "ab\\xc3"},
        {"3-byte sequence cut at the end", "ab\xe4\xb8", "ab\\xe4\\xb8"},
        {"4-byte sequence cut at the end", "ab\xf0\x9f\x98", "ab\\xf0\\x9f\\x98"},
        {"sequence cut by ASCII", "\xe4\xb8z", "\\xe4\\xb8z"},
        {"sequence cut by a new lead", "\xe4\xc3\xa9", "\\xe4\xc3\xa9"},
        {"stray continuation bytes", "a\x80\xbfz", "a\\x80\\xbfz"},
        {"C1 control cut after its lead", "\xc2", "\\xc2"},

        // Escapes mixed with text keep every other character in place.
        {"CSI sequence in a name", "x\x1b[2Jy\xc2\x9b" "1mz", "x\\x1b[2Jy\\xc2\\x9b" "1mz"},
        {"backslash next to an escape", "\\\x01\\", "\\\\\\x01\\\\"},
        {"NUL inside the text", std::string("a\0b", 3), "a\\x00b"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(printable(r.in), r.want);
    }
}

// Whatever the bytes, the result decodes as UTF-8, by the C library's own
// decoder, into characters none of which is a control character.
TEST(Printable, OutputIsPlainForEveryPairOfBytes) {
    const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    ASSERT_NE(utf8, locale_t{}) << "no C.UTF-8 locale";
    const locale_t before = uselocale(utf8);
    for (unsigned a = 0; a < 256; ++a) {
        for (unsigned b = 0; b < 256; ++b) {
            const std::string out = printable(std::string{static_cast<char>(a), static_cast<char>(b)});
            std::mbstate_t state{};
            for (std::size_t at = 0; at < out.size();) {
                wchar_t wc = 0;
                const std::size_t n = std::mbrtowc(&wc, out.data() + at, out.size() - at, &state);
                ASSERT_TRUE(n != 0 && n <= out.size() - at) << a << " " << b << ": not UTF-8 at " << at;
                ASSERT_FALSE(iswcntrl(static_cast<wint_t>(wc))) << a << " " << b << ": control " << static_cast<unsigned long>(wc);
                ASSERT_LE(static_cast<unsigned long>(wc), 0x10FFFFul);
                at += n;
            }
        }
    }
    uselocale(before);
    freelocale(utf8);
}

}  // namespace

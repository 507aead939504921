/*
 * Makes text safe to print on one line: each well-formed UTF-8 sequence is copied unless it is a
 * backslash, newline, tab or control code point, which are escaped, and each stray byte becomes a
 * \xNN escape.
 */
#include "morvex/printable.h"

#include <cstddef>
#include <cstdint>

#include "morvex/utf8.h"

namespace morvex {
namespace {

// Characters that a terminal acts on or that a line reader takes as a line's end.
bool is_control(std::uint32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

void put_hex(std::string& out, std::string_view bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
}

}  // namespace

std::string printable(std::string_view text) {
    std::string out;
    // Only a lower bound: each escape lengthens the output.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t cp = 0;
        const std::size_t len = utf8_sequence(text.substr(i), cp);
        if (len == 0) {
            put_hex(out, text.substr(i, 1));  // not part of any well-formed sequence
            i += 1;
            continue;
        }
        if (cp == '\\') {
            out += "\\\\";
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (is_control(cp)) {
            // Every byte of the sequence is escaped, so U+0085, encoded as C2 85, becomes
            // \xc2\x85.
            put_hex(out, text.substr(i, len));
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

}  // namespace morvex

/*
 * Decodes one UTF-8 sequence from the front of `text`, accepting only well-formed forms. It
 * returns the sequence length and sets `cp`, or returns 0 for empty, truncated or ill-formed
 * input.
 */
#include "morvex/utf8.h"

namespace morvex {

// A return of 0 after a valid lead byte can leave a partial value in `cp`, so callers must ignore
// `cp` then.
std::size_t utf8_sequence(std::string_view text, std::uint32_t& cp) {
    if (text.empty()) return 0;
    const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = at(0);
    std::size_t len = 0;
    // The second byte's range is what rules out overlong forms, surrogates
    // and code points past U+10FFFF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (lead < 0x80) {
        cp = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
        cp = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        cp = lead & 0x0Fu;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        cp = lead & 0x07u;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (text.size() < len) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        const std::uint8_t c = at(i);
        if (c < (i == 1 ? lo : 0x80) || c > (i == 1 ? hi : 0xBF)) return 0;
        // For E2 82 AC: `cp` starts at 0x2, becomes 0x82, then 0x20AC.
        cp = (cp << 6) | (c & 0x3Fu);
    }
    return len;
}

}  // namespace morvex

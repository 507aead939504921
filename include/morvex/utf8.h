#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace morvex {

// Length of the well-formed UTF-8 sequence that `text` starts with, its code
// point in `cp`; 0 when there is none (empty text, a stray or missing
// continuation byte, an overlong form, a surrogate, past U+10FFFF).
[[nodiscard]] std::size_t utf8_sequence(std::string_view text, std::uint32_t& cp);

}  // namespace morvex

#pragma once

#include <string>
#include <string_view>

namespace morvex {

// `text` as plain printable text on one line, for quoting a path or name in
// a diagnostic. A backslash becomes \\, a newline \n, a tab \t; every other
// control character (C0, DEL, C1, U+2028, U+2029) becomes \xHH for each of
// its bytes, and so does every byte that is not part of well-formed UTF-8.
// Well-formed printable UTF-8 passes unchanged.
[[nodiscard]] std::string printable(std::string_view text);

}  // namespace morvex

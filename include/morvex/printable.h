#pragma once

#include <string>
#include <string_view>

namespace morvex {

// `text` with control characters and backslashes escaped (\n, \t, \\,
// otherwise \xHH), so that a path or name keeps its diagnostic on one line.
// Other bytes, UTF-8 included, pass unchanged.
[[nodiscard]] std::string printable(std::string_view text);

}  // namespace morvex

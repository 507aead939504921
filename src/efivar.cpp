#include "morvex/efivar.h"

namespace morvex {

int efivar_parse_path(efivar_id&, const char*) { return -22; }  // TODO
std::size_t efivar_record(std::span<std::uint8_t>, const efivar_id&, std::span<const std::uint8_t>) { return 0; }
int measure_efivar(const char*) { return -22; }

}  // namespace morvex

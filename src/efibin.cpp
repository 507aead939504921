#include "morvex/efibin.h"

namespace morvex {

int hash_efi_binary(const char*) { return 1; }  // TODO

}  // namespace morvex

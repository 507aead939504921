#include "morvex/guid.h"

namespace morvex {

int parse_guid(efi_guid&, const char*) { return guid_malformed; }  // TODO

}  // namespace morvex

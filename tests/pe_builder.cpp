#include "pe_builder.h"

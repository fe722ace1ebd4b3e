// The system firmware's SMBIOS structure table.
#pragma once

#include <cstdint>

int smbios_load();
// The first structure of `type` in the private copy of the table, or nullptr.
const uint8_t* smbios_find_structure(int type);
// Drops the copy, so that the next lookup loads the table again (for the fuzzers).
void smbios_forget();

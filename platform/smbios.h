// The system firmware's SMBIOS structure table.
#pragma once

#include <cstddef>
#include <cstdint>

class Console;

// A private copy of the table, made at its first lookup and kept for as long as its owner keeps
// it: a run reads the table once, a fuzzer makes a fresh copy for each input.
struct SmbiosTable {
  bool loaded = false;
  uint16_t structure_count = 0;
  size_t length = 0;
  // Only the table itself is copied, to the start of the buffer: a 16-bit length always fits,
  // and the bytes after the table stay zero, so whatever the table says, nothing is read or
  // written outside this buffer.
  uint8_t copy[0x10000];
};

// 0, or the step that failed, said on the console.
int smbios_load(SmbiosTable& table, Console& console);
// The first structure of `type` in the copy (made first if need be), or nullptr.
const uint8_t* smbios_find_structure(SmbiosTable& table, Console& console, int type);

// The channel library's packet dump under any debug word (level, byte limit, bytes per line)
// and any packet length: it never reads outside the packet.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "riza/zetci.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t word = 0;
  std::memcpy(&word, data, 4);
  // Exactly the packet's bytes on the heap, so that a read past them is caught.
  size_t length = size - 4;
  uint8_t* packet = static_cast<uint8_t*>(std::malloc(length == 0 ? 1 : length));
  std::memcpy(packet, data + 4, length);
  ci_set_debug_word(word);
  ci_dump_buffer(packet, static_cast<uint32_t>(length));
  ci_set_debug_word(0);
  std::free(packet);
  return 0;
}

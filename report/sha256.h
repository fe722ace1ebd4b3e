// SHA-256, fed in pieces of any size: what proves that bytes read twice, or sent and kept, are the
// same bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

using Sha256Digest = std::array<uint8_t, 32>;

class Sha256 {
 public:
  // The processor's SHA instructions are used where it has them, unless `accelerated` is false.
  explicit Sha256(bool accelerated = true);

  // Starts a new message.
  void reset();
  void update(const void* data, size_t length);
  // The digest of everything fed since the last reset; the object then starts a new message.
  Sha256Digest finish();

 private:
  // Runs `count` whole blocks through the state.
  void compress(const uint8_t* blocks, size_t count);

  bool accelerated_;
  uint32_t state_[8];
  uint64_t length_;  // bytes fed
  uint8_t block_[64];
  size_t used_;      // bytes of block_ filled
};

// The digest as 64 lower-case hexadecimal digits and a NUL.
void sha256_hex(const Sha256Digest& digest, char (&out)[65]);

// SHA-256 as FIPS 180-4 defines it, on whole 64-byte blocks with the message length in bits at
// the end of the last one.
#include "report/sha256.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
// Defined only on x86 builds, the only ones where the SHA-instruction path is compiled; elsewhere
// compress runs the portable rounds.
#define FLASH_SHA256_X86 1
#endif

namespace {

// SHA-256's 64 round constants, added in round i; the accelerated path reads them four at a time,
// so they must stay contiguous and in this order.
constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The hash value each new message starts from; reset copies it into state_.
constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Every caller passes n between 2 and 25, so neither shift reaches 32.
constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Runs one 64-byte block through the 64 rounds and updates `state` in place, so blocks must come
// in message order.
void compress_portable(uint32_t* state, const uint8_t* block) {
  uint32_t w[64];
  // The first 16 words are the block read big-endian: bytes 00 01 02 03 give word 0x00010203.
  for (int i = 0; i < 16; ++i)
    w[i] = uint32_t{block[4 * i]} << 24 | uint32_t{block[4 * i + 1]} << 16 | uint32_t{block[4 * i + 2]} << 8 |
           uint32_t{block[4 * i + 3]};
  // Each later word mixes four earlier ones; w[16] uses w[0], w[1], w[9] and w[14].
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  // Each round shifts the working variables down one place; a takes t1 + t2 and e takes d + t1.
  for (int i = 0; i < 64; ++i) {
    uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
    uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // The block's result is added into the state rather than replacing it, which chains this block
  // to the next.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

#ifdef FLASH_SHA256_X86
// A 64 MiB image is hashed twice on its way to the processor; the instructions do it about ten
// times faster than the portable rounds, which keeps a flash's processor time within its budget.
bool cpu_has_sha() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // A processor that cannot answer either cpuid leaf is taken to lack the instructions.
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  const bool ssse3 = (c & bit_SSSE3) != 0, sse41 = (c & bit_SSE4_1) != 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  // The SHA extension alone is not enough: compress_sha also uses the SSSE3 byte shuffle and the
  // SSE4.1 blend.
  return ssse3 && sse41 && (b & bit_SHA) != 0;
}

// The state is kept as the instructions want it, ABEF and CDGH, while the blocks go through.
__attribute__((target("sha,sse4.1"))) void compress_sha(uint32_t* state, const uint8_t* blocks, size_t count) {
  // Reverses the bytes within each 32-bit word, so the big-endian message words load in the
  // processor's order.
  const __m128i kByteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bll, 0x0405060700010203ll);
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  // These shuffles, the alignr and the blend turn state_'s a..h order into the two registers; the
  // stores after the loop undo it.
  __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
  for (; count > 0; --count, blocks += 64) {
    const __m128i abef_before = abef, cdgh_before = cdgh;
    __m128i w[4];
    // Sixteen steps of four rounds each: the first four load message words, and the rest derive
    // theirs from the previous four, kept in the rolling w[] window.
    for (int i = 0; i < 16; ++i) {
      __m128i& m = w[i % 4];
      if (i < 4) {
        m = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)), kByteSwap);
      } else {
        // W[t-16] and W[t-15] by the first step, W[t-7] added, W[t-2] by the second step.
        const __m128i& w1 = w[(i + 1) % 4];
        const __m128i& w2 = w[(i + 2) % 4];
        const __m128i& w3 = w[(i + 3) % 4];
        m = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(m, w1), _mm_alignr_epi8(w3, w2, 4)), w3);
      }
      __m128i k = _mm_add_epi32(m, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRound + 4 * i)));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, k);
      // Each rnds2 runs two rounds on the low two words of k; shuffle 0x0E brings the high two
      // words down for the next two rounds.
      abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(k, 0x0E));
    }
    abef = _mm_add_epi32(abef, abef_before);
    cdgh = _mm_add_epi32(cdgh, cdgh_before);
  }
  __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}
#endif

bool sha_instructions() {
#ifdef FLASH_SHA256_X86
  // The processor is probed once, on first use, and every later hasher reuses the answer.
  static const bool present = cpu_has_sha();
  return present;
#else
  return false;
#endif
}

}  // namespace

Sha256::Sha256(bool accelerated) : accelerated_(accelerated && sha_instructions()) { reset(); }

void Sha256::reset() {
  std::memcpy(state_, kInitial, sizeof state_);
  length_ = 0;
  used_ = 0;
}

void Sha256::compress(const uint8_t* blocks, size_t count) {
#ifdef FLASH_SHA256_X86
  if (accelerated_) {
    compress_sha(state_, blocks, count);
    return;
  }
#endif
  // The portable path takes one block per call; the accelerated one takes them all in a single
  // call.
  for (; count > 0; --count, blocks += 64) compress_portable(state_, blocks);
}

// Bytes first top up a partly filled block_, then whole blocks are hashed straight from `data`,
// and the tail waits in block_. Example: used_ 60 and length 100 give 4 bytes to finish block_, 64
// hashed from data, and 32 kept with used_ 32.
void Sha256::update(const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  length_ += length;
  if (used_ > 0) {
    size_t n = length < sizeof block_ - used_ ? length : sizeof block_ - used_;
    std::memcpy(block_ + used_, p, n);
    used_ += n;
    p += n;
    length -= n;
    // The input did not fill the block, so nothing is hashed yet.
    if (used_ < sizeof block_) return;
    compress(block_, 1);
    used_ = 0;
  }
  const size_t whole = length / sizeof block_;
  compress(p, whole);
  p += whole * sizeof block_;
  length -= whole * sizeof block_;
  std::memcpy(block_, p, length);
  used_ = length;
}

Sha256Digest Sha256::finish() {
  // length_ counts bytes; the padding wants bits, taken modulo 2^64.
  const uint64_t bits = length_ * 8;
  // A 1 bit, zeros up to 8 bytes short of a block's end, then the length; a block too full for
  // the length is followed by one of padding only.
  block_[used_++] = 0x80;
  // After 60 bytes fed, used_ becomes 61 once the 0x80 byte is added, leaving no room for the 8
  // length bytes: this block is zero-filled and hashed, and the length goes into another block.
  if (used_ > sizeof block_ - 8) {
    std::memset(block_ + used_, 0, sizeof block_ - used_);
    compress(block_, 1);
    used_ = 0;
  }
  std::memset(block_ + used_, 0, sizeof block_ - 8 - used_);
  // The bit count goes big-endian into the last 8 bytes.
  for (int i = 0; i < 8; ++i) block_[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  compress(block_, 1);
  Sha256Digest digest;
  // Each state word yields four digest bytes, most significant first.
  for (size_t i = 0; i < digest.size(); ++i)
    digest[i] = static_cast<uint8_t>(state_[i / 4] >> (24 - 8 * (i % 4)));
  reset();
  return digest;
}

void sha256_hex(const Sha256Digest& digest, char (&out)[65]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < digest.size(); ++i) {
    // High nibble first, so byte 0xA5 is written "a5".
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0xF];
  }
  out[64] = '\0';
}

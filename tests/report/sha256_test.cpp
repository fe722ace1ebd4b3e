// SHA-256 against the standard's own examples and messages whose padding falls at each edge of a
// block, whole or fed in pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "report/sha256.h"

namespace {

std::string hex_of(const std::string& message, bool accelerated, size_t piece = 0) {
  Sha256 hash(accelerated);
  if (piece == 0) piece = message.size() + 1;
  for (size_t at = 0; at < message.size(); at += piece)
    hash.update(message.data() + at, std::min(piece, message.size() - at));
  char hex[65];
  sha256_hex(hash.finish(), hex);
  return hex;
}

struct Vector {
  const char* what;
  std::string message;
  const char* digest;
};

const Vector kVectors[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"896 bits",
     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
     "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {"one million a", std::string(1000000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    // the length just fits the last block, just does not, or the message fills whole blocks
    {"55 a", std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {"56 a", std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
    {"63 a", std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
    {"64 a", std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    {"119 a", std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
};

// With the processor's SHA instructions where it has them, and with the portable rounds.
TEST(Sha256, StandardVectorsWholeAndInPieces) {
  for (bool accelerated : {true, false}) {
    for (const Vector& v : kVectors) {
      EXPECT_EQ(hex_of(v.message, accelerated), v.digest) << v.what << (accelerated ? "" : ", portable");
      // Pieces that straddle the blocks' edges in every way a reader's short reads could.
      for (size_t piece : {1, 3, 63, 65, 4048})
        EXPECT_EQ(hex_of(v.message, accelerated, piece), v.digest)
            << v.what << " in pieces of " << piece << (accelerated ? "" : ", portable");
    }
  }
}

TEST(Sha256, FinishStartsANewMessage) {
  Sha256 hash;
  hash.update("abc", 3);
  Sha256Digest first = hash.finish();
  hash.update("abc", 3);
  EXPECT_EQ(hash.finish(), first);
  char hex[65];
  sha256_hex(hash.finish(), hex);
  EXPECT_STREQ(hex, kVectors[0].digest);
}

}  // namespace

// ZETCITESTFLAG: the call lines, the "Length:" lines and the packet dumps, byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "riza/zetci.h"
#include "child.h"

namespace {

const char* const kMachine = R"({"clock": {"start": 1700000000}})";

std::string hex(const void* p) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)));
  return text;
}

// Create, send `packet`, close; returns the handle as the debug lines show it.
std::string send_one(const std::vector<uint8_t>& packet) {
  ZetCiInitialize(0);
  ZetCiHandle h = nullptr;
  ZetCiCreate(nullptr, &h, 3, 4096, 3, 4096, 0, nullptr);
  uint32_t error = 0;
  ZetCiSend(h, packet.data(), static_cast<uint32_t>(packet.size()), &error, nullptr);
  ZetCiClose(h);
  ZetCiClose(nullptr);
  return hex(h);
}

std::vector<uint8_t> bytes_from(uint8_t first, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

std::string call_lines_around(const std::string& handle, const std::string& length_and_dump) {
  return "ZetCiCreate(Key=0, Handle=" + handle +
         ", SendPackets=3, SendPacketSize=4096, RecvPackets=3, RecvPacketSize=4096, Priority=0, "
         "WaitTime=0) = 0\n"
         "ZetCiSend( Handle=" + handle + ", Error=0, WaitTime=0) = 0\n" + length_and_dump +
         "ZetCiClose( Handle=" + handle + ") = 0\n"
         "ZetCiClose( Handle=0) = 0\n";
}

TEST(ZetCiDebug, LevelsAndDumps) {
  struct Case {
    const char* flag;  // nullptr: unset
    std::vector<uint8_t> packet;
    const char* dump;  // what follows the send line; nullptr: no output at all
  };
  const std::vector<uint8_t> letters = bytes_from('A', 20);
  const Case cases[] = {
      {nullptr, letters, nullptr},
      {"0", letters, nullptr},
      {"1", letters, "Length: 20 (0014)\n"},
      {"2", letters,
       "Length: 20 (0014)\n"
       "0000:\t41 42 43 44 45 46 47 48   49 4a 4b 4c 4d 4e 4f 50 \n"
       "0000:\t A  B  C  D  E  F  G  H    I  J  K  L  M  N  O  P \n"
       "0010:\t51 52 53 54   \n"
       "0010:\t Q  R  S  T   \n"
       "\n"},
      // Leading blanks and a sign are read, the rest after the digits is not.
      {"  +2xyz", bytes_from('a', 17),
       "Length: 17 (0011)\n"
       "0000:\t61 62 63 64 65 66 67 68   69 6a 6b 6c 6d 6e 6f 70 \n"
       "0000:\t a  b  c  d  e  f  g  h    i  j  k  l  m  n  o  p \n"
       "0010:\t71   \n"
       "0010:\t q   \n"
       "\n"},
      // Level 2, at most 6 bytes, 4 per line; bytes outside 0x20-0x7F show as dots.
      {"263682", {0x1F, 0x20, 0x7F, 0x80, 0xFF, 0x00, 0x41},
       "Length: 7 (0007)\n"
       "0000:\t1f 20   7f 80 \n"
       "0000:\t .       \x7f  . \n"
       "0004:\tff 00   \n"
       "0004:\t .  .   \n"
       "\n"},
      // A dump limit above the length counts as none.
      {"25602", {0x41, 0x42},
       "Length: 2 (0002)\n"
       "0000:\t41 42   \n"
       "0000:\t A  B   \n"
       "\n"},
      // Level 2 with a zero-length packet: the Length line and the closing empty line.
      {"2", {}, "Length: 0 (0000)\n\n"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> env;
    if (c.flag != nullptr) env["ZETCITESTFLAG"] = c.flag;
    const std::vector<uint8_t>& packet = c.packet;
    ChildRun run = in_child(kMachine, env, [&packet] { return send_one(packet); });
    const std::string want = c.dump == nullptr ? "" : call_lines_around(run.result, c.dump);
    EXPECT_EQ(run.out, want) << "flag " << (c.flag ? c.flag : "unset");
  }
}

TEST(ZetCiDebug, ReceiveLineShowsTheWaitUnlessSpentOnTheDevice) {
  struct Case {
    const char* machine;
    const char* line;
  };
  const Case cases[] = {
      {R"({"clock": {"start": 1700000000}})", "Error=21, WaitTime=300) = 21\n"},
      {R"({"clock": {"start": 1700000000}, "channel": "shared"})", "Error=21, WaitTime=0) = 21\n"},
  };
  for (const Case& c : cases) {
    ChildRun run = in_child(c.machine, {{"ZETCITESTFLAG", "1"}}, [] {
      ZetCiInitialize(0);
      ZetCiHandle h = nullptr;
      ZetCiCreate(nullptr, &h, 3, 4096, 3, 4096, 0, nullptr);
      uint8_t buf[8] = {};
      uint32_t error = 0;
      const uint32_t wait = 300;
      ZetCiRecv(h, buf, sizeof buf, &error, &wait);
      return hex(h);
    });
    EXPECT_EQ(lines_with(run.out, "ZetCiRecv"),
              "ZetCiRecv( Handle=" + run.result + ", " + c.line)
        << c.machine;
    EXPECT_EQ(lines_with(run.out, "Length:"), "Length: 8 (0008)\n") << c.machine;
  }
}

}  // namespace

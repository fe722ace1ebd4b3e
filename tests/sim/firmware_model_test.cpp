// The simulated processor's firmware on machines of its own (a fresh world each): the timed
// stages, validation of the staged image as it lies in the staging file, a reset before
// programming ends, and scripted progress replies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "child.h"
#include "sim_world.h"
#include "harness.h"
#include "fw_packets.h"
#include "sim/models/fw_image.h"
#include "sim/world/sim.h"

namespace {

namespace img = sim::image;

using namespace fw_packets;

uint32_t errcode(const Bytes& reply) { return reply.size() >= 12 ? img::get_u32(reply.data() + 8) : ~0u; }

Bytes make_image(const char* version, size_t size) {
  Bytes b(size, 0);
  for (size_t i = img::kHeaderSize; i < size; ++i) b[i] = static_cast<uint8_t>(i * 13 + 5);
  std::memcpy(b.data(), img::kMagic, sizeof img::kMagic);
  uint16_t v = 0;
  img::parse_version(version, &v);
  img::put_u16(b.data() + img::kVersionAt, v);
  img::put_u16(b.data() + img::kHeaderSizeAt, img::kHeaderSize);
  img::put_u32(b.data() + img::kLengthAt, static_cast<uint32_t>(size));
  img::put_u32(b.data() + img::kCrcAt, img::crc_update(0, b.data() + img::kHeaderSize, size - img::kHeaderSize));
  return b;
}

// Starts a session and sends the image in chunks of 4048 bytes; "" when all went well.
std::string upload(const Bytes& image) {
  if (errcode(exchange(control(5))) != 0) return "start refused";
  for (uint32_t at = 0; at < image.size(); at += 4048) {
    uint32_t n = std::min<uint32_t>(4048, static_cast<uint32_t>(image.size()) - at);
    if (errcode(exchange(data(at, image.data() + at, n))) != 0) return "chunk refused";
  }
  return "";
}

// One status poll as "stage/percent/state", or "bad:LENGTH" for a reply too short to carry them.
std::string poll() {
  Bytes r = exchange(control(8));
  if (r.size() < 189 || errcode(r) != 0) return "bad:" + std::to_string(r.size());
  return std::to_string(r[187]) + "/" + std::to_string(r[188]) + "/" + std::to_string(r[186]);
}

// Polls once a second, as the flasher does, until stage 4 or 5 or `limit` polls; the polls joined
// by blanks.
std::string follow(int limit) {
  std::string seen;
  for (int i = 0; i < limit; ++i) {
    std::string p = poll();
    seen += (seen.empty() ? "" : " ") + p;
    if (p.rfind("4/", 0) == 0 || p.rfind("5/", 0) == 0) break;
    sim::advance_us(1000000);
  }
  return seen;
}

// The version the processor runs after a reset and its reboot.
std::string version_after_reset() {
  if (errcode(exchange(control(3))) != 0) return "reset refused";
  sim::advance_us(60u * 1000000u);
  Bytes r = exchange(info());
  if (r.size() < 18) return "no answer";
  uint16_t v = img::get_u16(r.data() + 16);
  return std::to_string(v >> 8) + "." + (((v & 0xFF) < 10) ? "0" : "") + std::to_string(v & 0xFF);
}

// A machine for one case: quick stages.
nlohmann::json machine(std::vector<std::pair<std::string, nlohmann::json>> keys) {
  nlohmann::json m = harness::default_machine();
  harness::set_key(m, "firmware.commit_ms", 500);
  for (auto& [k, v] : keys) harness::set_key(m, k, v);
  return m;
}


TEST(FirmwareModel, TimedStagesNeverShowAHundredBeforeTheEnd) {
  struct Case {
    const char* name;
    int validate, program;
    const char* polls;  // from the commit's reply on, one a second
  };
  const Case cases[] = {
      {"two and three", 2, 3, "2/25/3 2/75/3 3/16/3 3/50/3 3/83/3 4/100/7"},
      {"no validation", 0, 2, "3/25/3 3/75/3 4/100/7"},
      {"no programming", 1, 0, "2/50/3 4/100/7"},
  };
  for (const Case& c : cases) {
    WorldRun r = in_world(machine({{"firmware.validate_seconds", c.validate},
                                           {"firmware.program_seconds", c.program}}), [] {
                            std::string failed = upload(make_image("1.30", 10000));
                            if (!failed.empty()) return failed;
                            if (errcode(exchange(control(7))) != 0) return std::string("commit refused");
                            return follow(60);
                          });
    EXPECT_EQ(r.result, c.polls) << c.name;
  }
}

// What validation checks is the image as it lies in the staging file, not the chunks as they came:
// a staged image damaged between its upload and the end of validation is refused and never runs.
TEST(FirmwareModel, ValidationReadsTheStagedImageBack) {
  struct Case {
    const char* name;
    void (*damage)(FILE* staged);
    const char* polls;
    const char* after_reset;
  };
  const Case cases[] = {
      {"untouched", [](FILE*) {}, "2/50/3 3/50/3 4/100/7", "1.30"},
      {"a payload byte flipped",
       [](FILE* f) {
         std::fseek(f, 5000, SEEK_SET);
         int byte = std::fgetc(f);
         std::fseek(f, 5000, SEEK_SET);
         std::fputc(byte ^ 0x01, f);
       },
       "2/50/3 5/0/3", "1.20"},
      {"the CRC field changed",
       [](FILE* f) {
         std::fseek(f, static_cast<long>(img::kCrcAt), SEEK_SET);
         std::fputc(0, f);
       },
       "2/50/3 5/0/3", "1.20"},
      {"cut short",
       [](FILE* f) {
         const int cut = ::ftruncate(::fileno(f), 9000);
         ASSERT_EQ(cut, 0);
       },
       "2/50/3 5/0/3", "1.20"},
  };
  for (const Case& c : cases) {
    WorldRun r = in_world(machine({{"firmware.validate_seconds", 1}, {"firmware.program_seconds", 1}}), [&c] {
                            std::string failed = upload(make_image("1.30", 10000));
                            if (!failed.empty()) return failed;
                            if (errcode(exchange(control(7))) != 0) return std::string("commit refused");
                            // Damaged while the processor validates it.
                            FILE* staged = std::fopen(sim::state_file("flash-staging.bin").c_str(), "r+b");
                            if (staged == nullptr) return std::string("no staging file");
                            c.damage(staged);
                            std::fclose(staged);
                            std::string polls = follow(60);
                            exchange(control(6));
                            return polls + " | " + version_after_reset();
                          });
    EXPECT_EQ(r.result, std::string(c.polls) + " | " + c.after_reset) << c.name;
    EXPECT_EQ(lines_with(r.transcript, "fw: image rejected at validation").empty(),
              std::string(c.after_reset) == "1.30")
        << c.name;
  }
}

// A reset before programming ends loses the new image, however far the work had come; one after
// it keeps the image.
TEST(FirmwareModel, ResetBeforeProgrammingEndsLosesTheImage) {
  struct Case {
    const char* name;
    int polls_before_reset;
    const char* after_reset;
  };
  const Case cases[] = {
      {"while validating", 1, "1.20"},
      {"while programming", 3, "1.20"},
      {"after completion", 6, "1.30"},
  };
  for (const Case& c : cases) {
    WorldRun r = in_world(machine({{"firmware.validate_seconds", 2}, {"firmware.program_seconds", 3}}), [&c] {
                            std::string failed = upload(make_image("1.30", 10000));
                            if (!failed.empty()) return failed;
                            if (errcode(exchange(control(7))) != 0) return std::string("commit refused");
                            follow(c.polls_before_reset);
                            exchange(control(6));
                            return version_after_reset();
                          });
    EXPECT_EQ(r.result, c.after_reset) << c.name;
    EXPECT_EQ(lines_with(r.transcript, "the new image is lost").empty(), std::string(c.after_reset) == "1.30")
        << c.name;
  }
}

// Scripted replies come in order from the commit on and the last one repeats; the processor does
// what they say, so only a scripted completion programs a valid image.
TEST(FirmwareModel, ScriptedProgress) {
  struct Case {
    const char* name;
    nlohmann::json script;
    bool damaged;
    const char* polls;
    const char* after_reset;
  };
  const Case cases[] = {
      {"in order, the last repeated", {"bad", {2, 40}, {3, 99}}, false, "bad:64 2/40/3 3/99/3 3/99/3 3/99/3", "1.20"},
      {"completion programs", {{3, 50}, {4, 100}}, false, "3/50/3 4/100/7", "1.30"},
      {"a hundred while programming programs", {{3, 100}}, false, "3/100/7 3/100/7 3/100/7 3/100/7 3/100/7",
       "1.30"},
      {"a hundred while receiving does not", {{1, 100}}, false, "1/100/3 1/100/3 1/100/3 1/100/3 1/100/3", "1.20"},
      {"failure loses the image", {{5, 10}, {4, 100}}, false, "5/10/3 4/100/3", "1.20"},
      {"a silent one is never answered, and the next follows", {{3, 40}, "silent", {4, 100}}, false,
       "3/40/3 bad:0 4/100/7", "1.30"},
      {"completion of a damaged image programs nothing", {{4, 100}}, true, "4/100/3", "1.20"},
  };
  for (const Case& c : cases) {
    WorldRun r = in_world(machine({{"firmware.progress", c.script}}), [&c] {
      Bytes image = make_image("1.30", 10000);
      if (c.damaged) image[6000] ^= 0x80;
      std::string failed = upload(image);
      if (!failed.empty()) return failed;
      // Before the commit the processor still tells what it received.
      std::string before = poll();
      if (before != "1/99/1") return "before the commit: " + before;
      if (errcode(exchange(control(7))) != 0) return std::string("commit refused");
      std::string polls;
      for (int i = 0; i < 5; ++i) {
        std::string p = poll();
        polls += (polls.empty() ? "" : " ") + p;
        if (p.rfind("4/", 0) == 0) break;
        sim::advance_us(1000000);
      }
      exchange(control(6));
      return polls + " | " + version_after_reset();
    });
    EXPECT_EQ(r.result, std::string(c.polls) + " | " + c.after_reset) << c.name;
  }
}

}  // namespace

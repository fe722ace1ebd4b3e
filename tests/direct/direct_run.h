// What a whole direct run prints and leaves behind, built from its parts so that each test states
// only what is particular to its case.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

#include "harness.h"

namespace direct_run {

constexpr const char* kVersion = "1.30";
constexpr const char* kImage = "mpx3_1.30.bin";
using harness::kBanner;

__attribute__((format(printf, 1, 2))) inline std::string format(const char* fmt, ...) {
  char text[128];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  return text;
}

// A scratch folder with the component XML and an image of `size` bytes, and a run of the
// simulator in it whose flash contents persist in {dir}/state.
struct Case {
  harness::Scratch dir;
  harness::Run run;
  std::string image;

  explicit Case(size_t size, const std::string& part = "c22017") {
    image = harness::filler_image(size);
    dir.write("zt123.xml", harness::component_xml(kVersion));
    dir.write(kImage, image);
    run.state_dir = "{dir}/state";
    run.log_file = "{dir}/run.log";
    run.xml_file = "{dir}/out.xml";
    run.args = {"--direct", "-l", "{dir}/run.log", "-o", "{dir}/out.xml"};
    run.input = "y\n";
    harness::set_key(run.machine, "flash.part", part);
  }
  harness::Result go() { return harness::run(dir, run); }
  std::string flash() const { return dir.read("state/flash.bin"); }
};

// Console up to the direct road's prompt, for a flash (or a reset-only run).
inline std::string console_head(bool reset_only = false) {
  std::string out = kBanner;
  if (reset_only)
    return out + "\n***Note: This operation will reset the firmware on the\n         MPX 3 in this server\n"
                 "Continue (y/N)? ";
  return out + "Firmware image: " + kImage + "\n" + harness::component_lines(kVersion, "zt123.xml") +
         "\n***Note: This operation will flash the firmware on the\n         MPX 3 in this server with version \"" +
         kVersion + "\".\nContinue (y/N)? ";
}

inline std::string reset_lines(int polls = 1) {
  std::string out = "Trying to reset MPX 3 IOP\n";
  for (int n = 100; n > 100 - polls; --n) out += std::string(1, "|\\-/"[n % 4]) + "\r";
  return out + "MPX 3 IOP IS in reset!\n";
}

inline std::string engine_lines(const std::string& part, unsigned long length, unsigned long erase_blocks,
                                unsigned long pages) {
  std::string out = "Flash part is '" + part + "'\n" + format("Firmware image is 0x%lx bytes\n", length) +
                    "Start programming flash part...\n******** DO NOT INTERRUPT! ********\n";
  for (unsigned long i = 0; i < erase_blocks; ++i) out += format("Erasing block at 0x%08lx\r", i * 0x10000);
  out += "\n";
  for (unsigned long i = 0; i < pages; ++i) out += format("Programming offset %08lx...ok (0)\r", i * 0x100);
  return out + "\n";
}

constexpr const char* kWake = "Waking up MPX 3 IOP\n";

inline std::string log_of(const std::string& args, const std::string& body) {
  return harness::session_log(" " + args, body);
}

inline std::string flash_log(const std::string& outcome) {
  return std::string("\nStarts direct flash with version ") + kVersion + ".\n" + outcome;
}

constexpr const char* kArgs = "--direct -l {dir}/run.log -o {dir}/out.xml";

// The error report as console and log show it.
inline std::string error_text(const std::string& message, const std::string& detail) {
  return harness::error_lines(message, detail);
}

// The results record the XML output gets for an error report.
inline std::string error_xml(const std::string& message, const std::string& detail) {
  return harness::error_results(harness::xml_escaped(message + " [" + detail + "]"));
}

}  // namespace direct_run

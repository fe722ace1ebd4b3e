// The version rule, the file choice of a run, and the end of a run a fatal error stops.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "session/files.h"
#include "session/session.h"
#include "sim_world.h"

namespace {

struct ActionCase {
  const char* current;
  const char* offered;
  int channel_failed;
  const char* action;
};

// Decimal numbers, not fields: 1.10 equals 1.1, and 1.9 counts as newer than 1.10.
constexpr ActionCase kActions[] = {
    {" 1.50", "1.6", 0, "upgrade"},   {" 1.09", "1.9", 0, "upgrade"},   {" 2.00", "2", 0, "rewrite"},
    {" 1.28", "1.20", 0, "downgrade"}, {" 1.10", "1.1", 0, "rewrite"},  {"1.9", "1.10", 0, "downgrade"},
    {"", "1.28", 0, "upgrade"},        {" 1.20", "-", 0, "downgrade"},  {" 1.20", "1.28", 1, "skip"},
    {" 1.20", "1.20", 1, "skip"},      {"10.00", "9.99", 0, "downgrade"},
};

TEST(FlashAction, VersionsCompareAsDecimalNumbers) {
  for (const ActionCase& c : kActions) {
    SessionTexts texts;
    std::snprintf(texts.current_version, sizeof texts.current_version, "%s", c.current);
    texts.new_version.set(c.offered);
    decide_flash_action(texts, c.channel_failed);
    EXPECT_STREQ(texts.flash_action, c.action) << "current \"" << c.current << "\" new \"" << c.offered << "\"";
  }
}

struct FileCase {
  std::vector<const char*> entries;  // a trailing "/" makes a folder
  const char* prefix;
  const char* ext;
  const char* exact;   // found by the exact pass, "" for none
  const char* nocase;  // found by the case-insensitive pass, "" for none
};

const FileCase kFiles[] = {
    {{"fw.bin"}, "", ".bin", "fw.bin", "fw.bin"},
    {{"FIRMWARE.BIN"}, "", ".bin", "", "FIRMWARE.BIN"},
    {{"a.binary"}, "", ".bin", "a.binary", "a.binary"},
    {{"a.bin.old"}, "", ".bin", "", ""},
    {{"noext"}, "", ".bin", "", ""},
    {{"x.bin/"}, "", ".bin", "x.bin", "x.bin"},
    {{"zt.xml"}, "zt", ".xml", "zt.xml", "zt.xml"},
    {{"x.zt.xml"}, "zt", ".xml", "", ""},
    {{"ZT123.XML"}, "zt", ".xml", "", "ZT123.XML"},
    {{"zt123.xml.bak"}, "zt", ".xml", "", ""},
    {{"zt1.xmlx"}, "zt", ".xml", "zt1.xmlx", "zt1.xmlx"},
};

TEST(FindFile, PrefixAndExtensionFromTheLastDot) {
  for (const FileCase& c : kFiles) {
    harness::Scratch dir;
    for (const char* e : c.entries) {
      std::string name(e);
      if (name.back() == '/') dir.mkdir(name.substr(0, name.size() - 1));
      else dir.write(name, "x");
    }
    PathText name;
    name.set("junk");
    EXPECT_EQ(find_file_exact(dir.path().c_str(), c.prefix, c.ext, name), c.exact[0] != '\0' ? 1 : 0) << c.entries[0];
    EXPECT_STREQ(name.c_str(), c.exact);
    EXPECT_EQ(find_file_nocase(dir.path().c_str(), c.prefix, c.ext, name), c.nocase[0] != '\0' ? 1 : 0) << c.entries[0];
    EXPECT_STREQ(name.c_str(), c.nocase);
    EXPECT_EQ(find_file(dir.path().c_str(), c.prefix, c.ext, name), c.nocase[0] != '\0' ? 1 : 0);
    EXPECT_STREQ(name.c_str(), c.nocase);
  }
}

struct TwoCase {
  std::vector<const char*> entries;  // made in this order; a trailing "/" makes a folder
  const char* prefix;
  const char* ext;
  int found;
  const char* name;
  const char* other;
};

// Two files the deciding pass could take are both named, the two that sort first whatever order
// the listing gives; a pass that finds one file, beside folders or other matches, takes it.
const TwoCase kTwo[] = {
    {{"mpx3_1.22.bin", ".mpx3_1.21.bin"}, "", ".bin", 2, ".mpx3_1.21.bin", "mpx3_1.22.bin"},
    {{".mpx3_1.21.bin", "mpx3_1.22.bin"}, "", ".bin", 2, ".mpx3_1.21.bin", "mpx3_1.22.bin"},
    {{"mpx3_1.22.bin", "._mpx3_1.22.bin"}, "", ".bin", 2, "._mpx3_1.22.bin", "mpx3_1.22.bin"},
    {{"c.bin", "a.bin", "b.bin"}, "", ".bin", 2, "a.bin", "b.bin"},
    {{"b.bin", "A.BIN"}, "", ".bin", 1, "b.bin", ""},
    {{"C.Bin", "A.BIN"}, "", ".bin", 2, "A.BIN", "C.Bin"},
    {{"x.bin/", "fw.bin"}, "", ".bin", 1, "fw.bin", ""},
    {{"y.bin/", "x.bin/"}, "", ".bin", 1, "x.bin", ""},
    {{"zt2.xml", "zt1.xml", "fw.xml"}, "zt", ".xml", 2, "zt1.xml", "zt2.xml"},
};

TEST(FindFile, TwoFilesAreNamedNotTaken) {
  for (const TwoCase& c : kTwo) {
    harness::Scratch dir;
    for (const char* e : c.entries) {
      std::string name(e);
      if (name.back() == '/') dir.mkdir(name.substr(0, name.size() - 1));
      else dir.write(name, "x");
    }
    PathText name, other;
    other.set("junk");
    EXPECT_EQ(find_file(dir.path().c_str(), c.prefix, c.ext, name, &other), c.found) << c.entries[0];
    EXPECT_STREQ(name.c_str(), c.name) << c.entries[0];
    EXPECT_STREQ(other.c_str(), c.other) << c.entries[0];
  }
}

TEST(FindFile, UnlistableFolderIsNoMatch) {
  PathText name;
  name.set("junk");
  EXPECT_EQ(find_file("/nonexistent/folder", "", ".bin", name), 0);
  EXPECT_STREQ(name.c_str(), "");
}

struct FatalCase {
  std::vector<std::string> args;
  bool image, component;  // fw.bin, zt1.xml in the folder
  int status;
  std::string out;
  std::string log;  // what the log holds after its engine line; "" for no log
  std::string xml;  // "" for no record
};

// A fatal error met anywhere in the run comes back through run_session, which reports it and ends
// the log and the record, in the calling process: the run is made here, on a world of its own, in
// a scratch folder that is its current folder.
TEST(FatalError, EndsTheRunThroughRunSession) {
  using harness::error_lines;
  using harness::error_results;
  const std::string no_image = error_lines("Unable to open firmware image file.", "firmware.bin does not exist.");
  const std::string no_component = error_lines("Can not find component XML file.", "");
  const FatalCase cases[] = {
      {{"-x", "-l", "run.log", "-o", "out.xml"}, true, true, 8,
       error_lines("Unknown option in command line.", "-x"), "", ""},
      {{"-l", "run.log", "-o", "out.xml"}, false, true, 15, harness::kBanner + no_image, no_image,
       error_results("Unable to open firmware image file. [firmware.bin does not exist.]")},
      {{"--direct", "-l", "run.log", "-o", "out.xml"}, true, false, 22,
       harness::kBanner + std::string("Firmware image: fw.bin\n") + no_component, no_component,
       error_results("Can not find component XML file. []")},
  };
  ::unsetenv("ZIVURIVIVEZOZED");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  for (const FatalCase& c : cases) {
    SCOPED_TRACE(c.args[0]);
    harness::Scratch dir;
    if (c.image) dir.write("fw.bin", harness::filler_image(4096));
    if (c.component) dir.write("zt1.xml", harness::component_xml("1.28"));
    std::vector<std::string> text{"flash_mpx3"};
    text.insert(text.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& t : text) argv.push_back(t.data());
    argv.push_back(nullptr);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    std::string out;
    WorldRun w = in_world(harness::default_machine(), [&] {
      testing::internal::CaptureStdout();
      int status = run_session(static_cast<int>(text.size()), argv.data());
      out = testing::internal::GetCapturedStdout();
      return std::to_string(status);
    });
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_EQ(w.result, std::to_string(c.status));
    EXPECT_EQ(out, c.out);
    std::string log = dir.read("run.log");
    size_t engine = log.find(harness::kEngineLine);
    if (c.log.empty()) {
      EXPECT_FALSE(dir.exists("run.log"));
    } else {
      ASSERT_NE(engine, std::string::npos) << log;
      EXPECT_EQ(log.substr(engine + std::strlen(harness::kEngineLine)), c.log + harness::kLogFooter);
    }
    EXPECT_EQ(dir.exists("out.xml"), !c.xml.empty());
    EXPECT_EQ(dir.read("out.xml"), c.xml);
  }
}

}  // namespace

// The simulator's programs as tools of their own: their help, and their refusals of a command
// line, each one line that begins with the program's name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

const std::string kDocs = FLASH_SIM_DOC_DIR;

TEST(SimTools, HelpGoesToStandardOutputAndNamesTheInstalledDocuments) {
  struct Case {
    const char* program;
    std::vector<const char*> mentions;
  };
  const Case cases[] = {
      {FLASH_MPX3_SIM_PATH, {"usage: flash_mpx3_sim", "MPX3_SIM ", "MPX3_SIM_STATE ", "flash_mpx3(8)"}},
      {FLASH_SIM_IMAGE_PATH, {"usage: mpx3_sim_image", "--version X.YY", "--xml COMPONENT_XML", "--bad-crc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    harness::Scratch dir;
    harness::Run run;
    run.program = c.program;
    run.args = {"--help"};
    // Only "--help" alone is the simulator's, and it builds no world: a machine file it could
    // not read does not stand in its way.
    run.scratch_log = false;
    run.use_machine = false;
    run.env = {{"MPX3_SIM", "{dir}/none.json"}};
    harness::Result r = harness::run(dir, run);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const char* m : c.mentions) EXPECT_NE(r.out.find(m), std::string::npos) << m << "\n" << r.out;
    EXPECT_NE(r.out.find(kDocs + "/"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("docs/"), std::string::npos) << "a path of the source tree: " << r.out;
  }
}

// Anywhere but alone, "--help" is what the flasher makes of it: an unknown option.
TEST(SimTools, HelpAmongTheFlashersOptionsIsTheFlashersUnknownOption) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {FLASH_MPX3_PATH, {"--help"}},
      {FLASH_MPX3_SIM_PATH, {"-e", "--help"}},
      {FLASH_MPX3_SIM_PATH, {"--help", "-d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    harness::Scratch dir;
    harness::Run run;
    run.program = c.program;
    run.args = c.args;
    harness::Result r = harness::run(dir, run);
    EXPECT_EQ(r.status, 8);
    EXPECT_NE(r.out.find("\nERROR: Unknown option in command line. [--help]\n"), std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(r.out.find("usage:"), std::string::npos);
  }
}

TEST(SimTools, ImageWriterRefusesAWrongCommandLineInOneLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string line;  // standard error, whole
  };
  const std::string see = " (see mpx3_sim_image --help)\n";
  const Case cases[] = {
      {{"--no-such-option", "x.bin"}, 2, "mpx3_sim_image: unknown option --no-such-option" + see},
      {{"x.bin", "--version"}, 2, "mpx3_sim_image: a value must follow --version" + see},
      {{"--size", "12k", "x.bin"}, 2, "mpx3_sim_image: --size takes a number of bytes, not 12k" + see},
      {{"--size", "-1", "x.bin"}, 2, "mpx3_sim_image: --size takes a number of bytes, not -1" + see},
      {{"--size", "0x", "x.bin"}, 2, "mpx3_sim_image: --size takes a number of bytes, not 0x" + see},
      {{"--size", "63", "x.bin"}, 2, "mpx3_sim_image: --size must lie between 64 and 4294967295" + see},
      {{"--size", "0x100000000", "x.bin"}, 2, "mpx3_sim_image: --size must lie between 64 and 4294967295" + see},
      {{"--version", "1.256", "x.bin"}, 2, "mpx3_sim_image: --version takes X.YY (each 0 to 255), not 1.256" + see},
      {{}, 2, "mpx3_sim_image: no output file given" + see},
      {{"x.bin", "y.bin"}, 2, "mpx3_sim_image: a second output file y.bin" + see},
      {{"none/x.bin"}, 1, "mpx3_sim_image: cannot write none/x.bin: No such file or directory\n"},
      {{"--xml", "none/zt.xml", "x.bin"}, 1, "mpx3_sim_image: cannot write none/zt.xml: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    harness::Scratch dir;
    harness::Run run;
    run.program = FLASH_SIM_IMAGE_PATH;
    run.use_machine = false;
    run.args = c.args;
    harness::Result r = harness::run(dir, run);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.line);
    // A refused command line writes nothing.
    if (c.status == 2) {
      EXPECT_FALSE(dir.exists("x.bin"));
    }
  }
}

// A value option takes the next argument whatever it is, and sizes may be hexadecimal.
TEST(SimTools, ImageWriterTakesValuesAsGiven) {
  harness::Scratch dir;
  harness::Run run;
  run.program = FLASH_SIM_IMAGE_PATH;
  run.use_machine = false;
  run.args = {"--date", "--help", "--size", "0x40", "{dir}/x.bin"};
  harness::Result r = harness::run(dir, run);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  std::string image = dir.read("x.bin");
  EXPECT_EQ(image.size(), 64u);
  EXPECT_NE(image.find("--help"), std::string::npos) << "the date text in the header";
}

}  // namespace

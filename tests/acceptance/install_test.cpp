// The installed product: the flasher in sbin, the simulator and its image writer in bin, their
// bash completions, and the manual pages compressed in sections 8 and 1, where `man` renders them
// without complaint.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"

namespace {

bool is_file(const std::string& path, bool executable) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return !executable || (st.st_mode & S_IXUSR) != 0;
}

// The build tree is where the flasher was built.
std::string build_dir() {
  std::string path = FLASH_MPX3_PATH;
  return path.substr(0, path.rfind('/'));
}

TEST(Install, PutsTheProgramsTheirCompletionsAndTheirManualPagesInPlace) {
  // Whatever DESTDIR says, cmake --install writes its manifest into the build tree.
  if (::access(build_dir().c_str(), W_OK) != 0)
    GTEST_SKIP() << "needs to write the build tree (" << build_dir() << "), which this user may not";
  harness::Scratch dir;
  std::string root = dir.file("root");
  std::string command = "DESTDIR='" + root + "' cmake --install '" + build_dir() +
                        "' --prefix /usr/local >'" + dir.file("install.txt") + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << dir.read("install.txt");
  EXPECT_TRUE(is_file(root + "/usr/local/sbin/flash_mpx3", true));
  EXPECT_TRUE(is_file(root + "/usr/local/bin/flash_mpx3_sim", true));
  EXPECT_TRUE(is_file(root + "/usr/local/bin/mpx3_sim_image", true));
  for (const char* name : {"flash_mpx3", "flash_mpx3_sim", "mpx3_sim_image"})
    EXPECT_TRUE(is_file(root + "/usr/local/share/bash-completion/completions/" + name, false)) << name;

  struct Page {
    const char* path;  // under share/man
    std::vector<const char*> sections;
  };
  const Page pages[] = {
      {"man8/flash_mpx3.8.gz",
       {"NAME", "SYNOPSIS", "OPTIONS", "ENVIRONMENT", "EXIT STATUS", "FILES", "LOG FILE", "XML OUTPUT",
        "SIMULATOR", "SEE ALSO"}},
      {"man1/flash_mpx3_sim.1.gz", {"NAME", "SYNOPSIS", "OPTIONS", "ENVIRONMENT", "EXIT STATUS", "FILES", "SEE ALSO"}},
      {"man1/mpx3_sim_image.1.gz", {"NAME", "SYNOPSIS", "OPTIONS", "EXIT STATUS", "FILES", "SEE ALSO"}},
  };
  for (const Page& p : pages) ASSERT_TRUE(is_file(root + "/usr/local/share/man/" + p.path, false)) << p.path;

  if (std::system("command -v man >/dev/null 2>&1") != 0) GTEST_SKIP() << "man is not installed";
  for (const Page& p : pages) {
    SCOPED_TRACE(p.path);
    // groff's warnings (bad requests, lines it cannot fit) go to standard error.
    command = "MANWIDTH=80 man --warnings -l '" + root + "/usr/local/share/man/" + p.path + "' >'" +
              dir.file("page.txt") + "' 2>'" + dir.file("warnings.txt") + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << dir.read("warnings.txt");
    EXPECT_EQ(dir.read("warnings.txt"), "");
    std::string text = dir.read("page.txt");
    for (const char* section : p.sections)
      EXPECT_NE(text.find(std::string("\n") + section + "\n"), std::string::npos) << section;
  }
}

}  // namespace

// The installed product: the flasher in sbin, the simulator and its image writer in bin, the bash
// completion, and the manual page compressed in section 8, where `man` renders it without complaint.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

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

TEST(Install, PutsTheFlasherInSbinAndItsManualInSectionEight) {
  harness::Scratch dir;
  std::string root = dir.file("root");
  std::string command = "DESTDIR='" + root + "' cmake --install '" + build_dir() +
                        "' --prefix /usr/local >'" + dir.file("install.txt") + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << dir.read("install.txt");
  EXPECT_TRUE(is_file(root + "/usr/local/sbin/flash_mpx3", true));
  EXPECT_TRUE(is_file(root + "/usr/local/bin/flash_mpx3_sim", true));
  EXPECT_TRUE(is_file(root + "/usr/local/bin/mpx3_sim_image", true));
  EXPECT_TRUE(is_file(root + "/usr/local/share/bash-completion/completions/flash_mpx3", false));
  std::string page = root + "/usr/local/share/man/man8/flash_mpx3.8.gz";
  ASSERT_TRUE(is_file(page, false));

  if (std::system("command -v man >/dev/null 2>&1") != 0) GTEST_SKIP() << "man is not installed";
  // groff's warnings (bad requests, lines it cannot fit) go to standard error.
  command = "MANWIDTH=80 man --warnings -l '" + page + "' >'" + dir.file("page.txt") + "' 2>'" +
            dir.file("warnings.txt") + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << dir.read("warnings.txt");
  EXPECT_EQ(dir.read("warnings.txt"), "");
  std::string text = dir.read("page.txt");
  for (const char* section : {"NAME", "SYNOPSIS", "OPTIONS", "ENVIRONMENT", "EXIT STATUS", "FILES",
                              "LOG FILE", "XML OUTPUT", "SIMULATOR"})
    EXPECT_NE(text.find(std::string("\n") + section + "\n"), std::string::npos) << section;
}

}  // namespace

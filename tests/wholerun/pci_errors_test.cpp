// libpci failing part-way: its fatal errors end the run as a device that cannot be found, with
// libpci's words as the detail, instead of ending the process with a status that reads as success.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"

namespace {

TEST(LibpciErrors, EndAsTheDeviceNotFound) {
  struct Case {
    const char* name;
    const char* method;  // KVMPXFLASHPCIMETHOD; nullptr: unset
    bool stray;          // an entry in the devices folder that names no function
    const char* detail;
  };
  const Case cases[] = {
      {"unsupported method", "5", false, "This access method is not supported."},
      {"unknown method", "99", false, "This access method is not supported."},
      {"stray sysfs entry", "1", true, "sysfs_scan: Couldn't parse entry name stray"},
      {"stray proc line", "2", true, "proc: parse error (read only 0 items)"},
  };
  for (const Case& c : cases) {
    harness::Scratch dir;
    harness::Run run;
    run.args = {"-l", ""};
    if (c.method != nullptr) run.env.push_back({"KVMPXFLASHPCIMETHOD", c.method});
    if (c.stray) harness::set_key(run.machine, "pci.stray_entry", 1);
    harness::Result r = harness::run(dir, run);
    EXPECT_EQ(r.status, 4) << c.name;
    EXPECT_EQ(r.out, harness::kBanner + harness::error_lines("Can not find MPX 3 on the server.", c.detail)) << c.name;
  }
}

// Once the log and the XML output are open (the direct road looks the device up again), the
// failure is logged and recorded like any other error.
TEST(LibpciErrors, LaterFailureIsLoggedAndRecorded) {
  harness::Scratch dir;
  dir.write("mpx3_1.30.bin", harness::filler_image(0x200));
  dir.write("zt123.xml", harness::component_xml("1.30"));
  harness::Run run;
  run.args = {"-s", "-t", "--direct", "-l", "{dir}/run.log", "-o", "{dir}/out.xml"};
  run.log_file = "{dir}/run.log";
  run.xml_file = "{dir}/out.xml";
  run.state_dir = "{dir}/state";
  harness::set_key(run.machine, "pci.stray_entry", 2);
  harness::Result r = harness::run(dir, run);
  EXPECT_EQ(r.status, 4);
  EXPECT_NE(r.log.find("\nERROR: Can not find MPX 3 on the server. [sysfs_scan: Couldn't parse entry name stray]\n"),
            std::string::npos)
      << r.log;
  EXPECT_NE(r.xml.find("Can not find MPX 3 on the server. [sysfs_scan: Couldn&apos;t parse entry name stray]"),
            std::string::npos)
      << r.xml;
  EXPECT_EQ(harness::xml_lint(r.xml), "");
}

}  // namespace

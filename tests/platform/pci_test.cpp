// The PCI lookup against the simulated bus of the default machine, through the real libpci.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/libpci.h"
#include "platform/pci.h"
#include "harness.h"
#include "parts.h"
#include "sim_world.h"

namespace {

// Each case on a world of its own, stopped when it ends: the children of the other tests of this
// program build their worlds from the machines they are given.
class PciBus : public SimWorld {
 protected:
  void SetUp() override {
    unset_variables();
    start();
  }
  void TearDown() override {
    pciutils_cleanup(parts.pci);
    unset_variables();
    SimWorld::TearDown();
  }
  static void unset_variables() {
    unsetenv("ZIVURIVIVEZOZED");
    unsetenv("KVMPXFLASHPCIMETHOD");
    unsetenv("KVMPXFLASHPCIWRITEABLE");
  }
  RunParts parts;
};

TEST_F(PciBus, FindsTheFunctionAndItsSubsystem) {
  pciutils_init(parts.pci);
  uint16_t sub_vendor = 0, sub_device = 0;
  EXPECT_EQ(pciutils_find_subsystem_vendor_device(parts.pci, 0x103C, 0x3307, &sub_vendor, &sub_device), 0);
  EXPECT_EQ(sub_vendor, 0x103C);
  EXPECT_EQ(sub_device, 0x3309);
}

TEST_F(PciBus, AbsentDeviceLeavesResultsUntouched) {
  uint16_t sub_vendor = 7, sub_device = 9;
  EXPECT_EQ(pciutils_find_subsystem_vendor_device(parts.pci, 0x103C, 0x3308, &sub_vendor, &sub_device), -1);
  EXPECT_EQ(sub_vendor, 7);
  EXPECT_EQ(sub_device, 9);
}

TEST_F(PciBus, FindDeviceSetsLibpciUpWhenNeeded) {
  pciutils_cleanup(parts.pci);
  struct pci_dev* d = pciutils_find_device(parts.pci, 0x103C, 0x3307);
  ASSERT_NE(d, nullptr);
  EXPECT_NE(parts.pci.access, nullptr);
  EXPECT_EQ(d->vendor_id, 0x103C);
  EXPECT_EQ(d->device_id, 0x3307);
}

TEST_F(PciBus, CleanupTwiceIsHarmless) {
  pciutils_init(parts.pci);
  pciutils_cleanup(parts.pci);
  EXPECT_EQ(parts.pci.access, nullptr);
  pciutils_cleanup(parts.pci);
  EXPECT_EQ(parts.pci.access, nullptr);
}

struct MethodCase {
  const char* method;      // nullptr: unset
  const char* writeable;   // nullptr: unset
  int method_shown;        // the method and writeable flag the debug lines of pciutils_init show
  int writeable_shown;
};

// Every method the simulated bus serves finds the same two functions; a non-number means
// automatic; an empty debug word still turns the lines on.
const MethodCase kMethods[] = {
    {nullptr, nullptr, 0, 0},
    {"sysfs", "1", 0, 1},
    {"1", nullptr, 1, 0},
    {" 2", nullptr, 2, 0},
    {"9", "0", 9, 0},
};

TEST_F(PciBus, MethodsAndDebugLines) {
  for (const MethodCase& c : kMethods) {
    setenv("ZIVURIVIVEZOZED", "", 1);
    if (c.method != nullptr) setenv("KVMPXFLASHPCIMETHOD", c.method, 1);
    else unsetenv("KVMPXFLASHPCIMETHOD");
    if (c.writeable != nullptr) setenv("KVMPXFLASHPCIWRITEABLE", c.writeable, 1);
    else unsetenv("KVMPXFLASHPCIWRITEABLE");
    testing::internal::CaptureStdout();
    pciutils_init(parts.pci);
    uint16_t sub_vendor = 0, sub_device = 0;
    int rc = pciutils_find_subsystem_vendor_device(parts.pci, 0x103C, 0x3307, &sub_vendor, &sub_device);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0) << (c.method ? c.method : "unset");
    EXPECT_EQ(out, harness::pci_init_debug(c.method_shown, c.writeable_shown) + harness::pci_lookup_debug())
        << (c.method ? c.method : "unset");
  }
}

}  // namespace

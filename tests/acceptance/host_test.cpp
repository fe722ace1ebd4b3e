// The real program on a fabricated machine, each run in its own mount namespace: the simulator's
// PCI tree bound over /sys/bus/pci (the MPX 3 is found), a private /dev, and the system folders
// where the host probes look. What stands at /dev/mem and which lsmod exists are the cases.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "harness.h"

namespace {

const std::string kNoDevMem = "Error opening /dev/mem... you're probably not root.\n";
// The real program locks the processor in the machine's lock folder; each namespace gets a
// private one, so that runs of other tests (or a real flash) never turn these away with status 40.
const std::string kPrivateLocks = "if [ -d /run/lock ]; then mount -t tmpfs tmpfs /run/lock; fi; ";

class RealHost : public testing::Test {
 protected:
  void SetUp() override {
    if (::getuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0)
      GTEST_SKIP() << "needs root and mount namespaces";
    dir.write("mpx3_1.30.bin", harness::filler_image(0x200));
    dir.write("zt123.xml", harness::component_xml("1.30"));
    // The simulator writes its bus as a sysfs tree; the real libpci reads it like the real one.
    harness::Run sim;
    sim.state_dir = "{dir}/state";
    sim.args = {"-d", "-l", ""};
    harness::run(dir, sim);
    ASSERT_TRUE(dir.exists("state/pci/devices/0000:01:00.2/config"));
  }

  // Runs flash_mpx3 with `args` after `setup` (shell commands run inside the namespace, with
  // /dev still the real one; $D is the scratch folder). `dev` fills the private /dev.
  harness::Result run(const std::string& setup, const std::string& dev, const std::string& args,
                      const char* input = nullptr,
                      std::vector<std::pair<std::string, std::string>> env = {}) {
    std::string script = "set -e; D=" + dir.path() +
                         "; mount --make-rprivate /; mount --bind $D/state/pci /sys/bus/pci; " + kPrivateLocks + setup +
                         "; mount -t tmpfs tmpfs /dev; " + dev + "; cd $D; exec " + FLASH_MPX3_PATH + " " + args;
    harness::Run r;
    r.program = "/usr/bin/unshare";
    r.use_machine = false;
    r.args = {"-m", "/bin/sh", "-c", script};
    r.env = std::move(env);
    if (input != nullptr) r.input = input;
    r.log_file = "{dir}/run.log";
    r.timeout_seconds = 20;
    return harness::run(dir, r);
  }

  harness::Scratch dir;
};

// Anything at /dev/mem but the memory device is a /dev/mem that cannot be opened: a plain file is
// never mapped (reading past its end killed every run), a pipe is never waited on, a crafted file
// never stands for the hardware.
TEST_F(RealHost, DevMemThatIsNotTheMemoryDeviceCannotBeOpened) {
  harness::Result none = run("true", "true", "--direct -l ''");
  EXPECT_EQ(none.out.rfind(kNoDevMem, 0), 0u) << none.out;
  EXPECT_NE(none.status, 0);
  const char* const kinds[] = {
      "head -c 1048576 /dev/zero > /tmp/mem.$$ && printf '_SM_' >> /tmp/mem.$$ && cp /tmp/mem.$$ /dev/mem",
      "mkfifo /dev/mem",
      "mknod /dev/mem c 1 3",
  };
  for (const char* kind : kinds) {
    harness::Result r = run("true", kind, "--direct -l ''");
    EXPECT_EQ(r.status, none.status) << kind << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, none.out) << kind;
  }
}

// The probes find their programs in the system folders only: an lsmod planted in the caller's
// PATH never runs, and without an lsmod there the driver check cannot be made, which refuses the
// flash.
TEST_F(RealHost, HostProbesIgnoreTheCallersPath) {
  dir.mkdir("bin");
  dir.write("bin/lsmod", "#!/bin/sh\ntouch " + dir.file("planted-ran") + "\necho 'Module Size Used'\n");
  ASSERT_EQ(::chmod(dir.file("bin/lsmod").c_str(), 0755), 0);
  const std::string path = dir.file("bin") + ":/usr/sbin:/usr/bin:/sbin:/bin";
  // The system's own lsmod, whatever this machine has, is replaced by one that lists "zetci".
  const std::string hide = "for f in /usr/bin/lsmod /bin/lsmod /usr/sbin/lsmod /sbin/lsmod; do "
                           "if [ -e $f ]; then mount --bind /dev/null $f; fi; done";
  const std::string listed = hide + "; mount -t tmpfs tmpfs /usr/local; mkdir /usr/local/sbin; "
                             "printf '#!/bin/sh\\necho Module Size Used\\necho zetci 61440 0\\n' > /usr/local/sbin/lsmod; "
                             "chmod 755 /usr/local/sbin/lsmod; mount --bind /usr/local/sbin/lsmod /usr/sbin/lsmod 2>/dev/null || "
                             "{ mount -t tmpfs tmpfs /usr/sbin; cp /usr/local/sbin/lsmod /usr/sbin/lsmod; }";
  harness::Result found = run(listed, "true", "--direct -l run.log", "y\n", {{"PATH", path}});
  EXPECT_EQ(found.status, 27) << found.out << found.err;
  EXPECT_FALSE(dir.exists("planted-ran"));

  harness::Result missing = run(hide, "true", "--direct -l run.log", "y\n", {{"PATH", path}});
  EXPECT_EQ(missing.status, 41) << missing.out << missing.err;
  EXPECT_NE(missing.out.find("\nERROR: Unable to check for loaded kv Starkeep drivers. [lsmod could not be run (status 12"),
            std::string::npos)
      << missing.out;
  EXPECT_NE(missing.log.find("ERROR: Unable to check for loaded kv Starkeep drivers."), std::string::npos);
  EXPECT_FALSE(dir.exists("planted-ran"));
}

// Without a PCI tree libpci cannot find any way to the bus: the lookup fails with its words, and
// never with a status that reads as a success.
TEST_F(RealHost, NoPciBusEndsAsTheDeviceNotFound) {
  harness::Result r = run("mount -t tmpfs tmpfs /sys/bus/pci; mount -t tmpfs tmpfs /proc/bus 2>/dev/null || true",
                          "true", "-l ''", nullptr, {{"KVMPXFLASHPCIMETHOD", "1"}});
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  EXPECT_NE(r.out.find("\nERROR: Can not find MPX 3 on the server. ["), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("[]"), std::string::npos) << r.out;
}

}  // namespace

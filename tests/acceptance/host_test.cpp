// The real program on a fabricated machine, each run in its own mount namespace: the simulator's
// PCI tree bound over /sys/bus/pci (the MPX 3 is found), a private /dev, and the system folders
// where the host probes look and where the program keeps its locks. What stands at /dev/mem, which
// lsmod exists and what was put where the locks are are the cases.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "harness.h"

namespace {

const std::string kNoDevMem = "Error opening /dev/mem... you're probably not root.\n";
// The real program keeps its locks in /run, or in /var/zet when /run cannot hold them; each
// namespace gets private ones, so that runs of other tests (or a real flash) never meet these, and
// nothing of them is left on the machine.
const std::string kPrivateLocks =
    "mount -t tmpfs -o mode=0755 tmpfs /run; mount -t tmpfs -o mode=0755 tmpfs /var; ";
// Lists what the lock places hold after the run, one "path kind mode owner" line each, into
// $D/locks.
const std::string kListLocks =
    "for f in /run/flash_mpx3* /run/flash_mpx3/* /var/zet /var/zet/*; do "
    "if [ -e \"$f\" ] || [ -L \"$f\" ]; then stat -c '%n %F %a %u' \"$f\"; fi; done > $D/locks";
// Another user, for what they may leave where root looks.
const std::string kNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";

class RealHost : public testing::Test {
 protected:
  void SetUp() override {
    if (::getuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0)
      GTEST_SKIP() << "needs root and mount namespaces";
    if (dir.path().rfind("/run/", 0) == 0 || dir.path().rfind("/var/", 0) == 0)
      GTEST_SKIP() << "the scratch folder lies under /run or /var, which each run replaces";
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
  // /dev still the real one; $D is the scratch folder). `dev` fills the private /dev. `after` runs
  // once the program has ended, whose status stays the run's.
  harness::Result run(const std::string& setup, const std::string& dev, const std::string& args,
                      const char* input = nullptr,
                      std::vector<std::pair<std::string, std::string>> env = {}, const std::string& after = "") {
    std::string script = "set -e; D=" + dir.path() +
                         "; mount --make-rprivate /; mount --bind $D/state/pci /sys/bus/pci; " + kPrivateLocks + setup +
                         "; mount -t tmpfs tmpfs /dev; " + dev + "; cd $D; ";
    if (after.empty()) script += std::string("exec ") + FLASH_MPX3_PATH + " " + args;
    else script += std::string("set +e; ") + FLASH_MPX3_PATH + " " + args + "; rc=$?; " + after + "; exit $rc";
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

// ---- the locks ----

const std::string kBusy = "MPX 3 is in use by another flash session. Wait for it to end and retry.";
const std::string kNoLock = "The lock that keeps other flash sessions away from MPX 3 cannot be taken.";
// Waits until `file` is locked by another process.
std::string wait_until_held(const std::string& file) {
  return "while flock -n " + file + " true; do sleep 0.05; done";
}
// Lists the lock places into $D/locks and stops a holder started as $H.
const std::string kAfterLocks = kListLocks + "; [ -z \"${H:-}\" ] || kill $H";

// A reset-only run takes the processor's lock and goes on to the missing /dev/mem (status 4).
// Whatever was put where the lock is kept before it, the lock it takes is a file of root's own that
// no one else can open, in a folder only root may write; what stood in the way is set aside,
// neither followed nor opened, and is no reason to go on without the lock.
struct LockPlaceCase {
  const char* name;
  const char* setup;
  const char* locks;  // what the lock places hold after the run
};

void PrintTo(const LockPlaceCase& c, std::ostream* os) { *os << c.name; }

class ProcessorLockPlace : public RealHost, public testing::WithParamInterface<LockPlaceCase> {};

constexpr const char* kFreshLock =
    "/run/flash_mpx3 directory 700 0\n"
    "/run/flash_mpx3/processor.lock regular empty file 600 0\n";

TEST_P(ProcessorLockPlace, IsAFileOfRootsOwnInAFolderOnlyRootMayWrite) {
  const LockPlaceCase& c = GetParam();
  dir.write("victim", "keep me\n");
  dir.mkdir("elsewhere");
  harness::Result r = run(c.setup, "true", "--resetonly -l ''", nullptr, {}, kAfterLocks);
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  EXPECT_EQ(r.out.find("ERROR: " + kBusy), std::string::npos) << r.out;
  EXPECT_EQ(dir.read("locks"), harness::expand(c.locks, dir.path()));
  EXPECT_EQ(dir.read("victim"), "keep me\n");
  EXPECT_FALSE(dir.exists("elsewhere/processor.lock"));
}

INSTANTIATE_TEST_SUITE_P(
    Locks, ProcessorLockPlace,
    testing::Values(
        LockPlaceCase{"MadeWhenMissing", "true", kFreshLock},
        // Made before the folder was root's alone, and held by its owner ever since.
        LockPlaceCase{"AnotherUsersFileHeldByThem",
                      "mkdir -m 700 /run/flash_mpx3; install -m 644 -o 65534 -g 65534 /dev/null "
                      "/run/flash_mpx3/processor.lock; "
                      "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'flock 9 && exec sleep 20' "
                      "9</run/flash_mpx3/processor.lock >/dev/null 2>&1 </dev/null & H=$!; "
                      "while flock -n /run/flash_mpx3/processor.lock true; do sleep 0.05; done",
                      "/run/flash_mpx3 directory 700 0\n"
                      "/run/flash_mpx3/processor.lock regular empty file 600 0\n"
                      "/run/flash_mpx3/processor.lock.set-aside-1 regular empty file 644 65534\n"},
        LockPlaceCase{"AFileOthersMayOpen",
                      "mkdir -m 700 /run/flash_mpx3; install -m 644 /dev/null /run/flash_mpx3/processor.lock",
                      "/run/flash_mpx3 directory 700 0\n"
                      "/run/flash_mpx3/processor.lock regular empty file 600 0\n"
                      "/run/flash_mpx3/processor.lock.set-aside-1 regular empty file 644 0\n"},
        LockPlaceCase{"ALinkAtTheLockFile",
                      "mkdir -m 700 /run/flash_mpx3; ln -s $D/victim /run/flash_mpx3/processor.lock",
                      "/run/flash_mpx3 directory 700 0\n"
                      "/run/flash_mpx3/processor.lock regular empty file 600 0\n"
                      "/run/flash_mpx3/processor.lock.set-aside-1 symbolic link 777 0\n"},
        LockPlaceCase{"AFolderAtTheLockFile",
                      "mkdir -m 700 /run/flash_mpx3; mkdir -m 755 /run/flash_mpx3/processor.lock",
                      "/run/flash_mpx3 directory 700 0\n"
                      "/run/flash_mpx3/processor.lock regular empty file 600 0\n"
                      "/run/flash_mpx3/processor.lock.set-aside-1 directory 755 0\n"},
        LockPlaceCase{"ALinkAtTheFolder",
                      "chmod 777 $D/elsewhere; chown 65534 $D/elsewhere; ln -s $D/elsewhere /run/flash_mpx3",
                      "/run/flash_mpx3 directory 700 0\n"
                      "/run/flash_mpx3.set-aside-1 symbolic link 777 0\n"
                      "/run/flash_mpx3/processor.lock regular empty file 600 0\n"},
        LockPlaceCase{"AnotherUsersFolder", "mkdir -m 700 /run/flash_mpx3; chown 65534 /run/flash_mpx3",
                      "/run/flash_mpx3 directory 700 0\n"
                      "/run/flash_mpx3.set-aside-1 directory 700 65534\n"
                      "/run/flash_mpx3/processor.lock regular empty file 600 0\n"},
        LockPlaceCase{"AFolderOthersMayWrite", "mkdir -m 1777 /run/flash_mpx3",
                      "/run/flash_mpx3 directory 700 0\n"
                      "/run/flash_mpx3.set-aside-1 directory 1777 0\n"
                      "/run/flash_mpx3/processor.lock regular empty file 600 0\n"},
        LockPlaceCase{"RunIsReadOnly", "mount -o remount,ro /run",
                      "/var/zet directory 755 0\n"
                      "/var/zet/processor.lock regular empty file 600 0\n"}),
    [](const testing::TestParamInfo<LockPlaceCase>& p) { return std::string(p.param.name); });

// Held by another run, the lock turns a run that may flash away at once, before it writes anything.
TEST_F(RealHost, AHeldProcessorLockTurnsTheRunAway) {
  const std::string hold = "mkdir -m 700 /run/flash_mpx3; install -m 600 /dev/null /run/flash_mpx3/processor.lock; "
                           "flock /run/flash_mpx3/processor.lock sleep 20 >/dev/null 2>&1 </dev/null & H=$!; " +
                           wait_until_held("/run/flash_mpx3/processor.lock");
  harness::Result r = run(hold, "true", "--resetonly -l run.log", nullptr, {}, kAfterLocks);
  EXPECT_EQ(r.status, 40) << r.out << r.err;
  EXPECT_EQ(r.out, kNoDevMem + harness::kBanner + harness::error_lines(kBusy, "/run/flash_mpx3/processor.lock"));
  EXPECT_FALSE(r.log_exists);
  EXPECT_EQ(dir.read("locks"), kFreshLock);
}

// Where no lock can be had, a run that may flash or reset does not go on unguarded: it ends with
// status 42 before it writes anything, naming the place and the reason. A device query takes no lock
// and goes on.
TEST_F(RealHost, WithoutTheProcessorLockNothingIsFlashed) {
  const struct {
    const char* setup;
    const char* detail;
  } cases[] = {
      {"mount -o remount,ro /run; mount -o remount,ro /var", "/var/zet: Read-only file system"},
      {"mount -o remount,ro /run; mkdir -m 755 /var/zet; chown 65534 /var/zet", "/var/zet: owned by another user"},
      {"mount -o remount,ro /run; mkdir -m 777 /var/zet", "/var/zet: writable by other users"},
      {"mount -o remount,ro /run; ln -s $D/elsewhere /var/zet", "/var/zet: a symbolic link"},
  };
  dir.mkdir("elsewhere");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup);
    harness::Result r = run(c.setup, "true", "--resetonly -l run.log");
    EXPECT_EQ(r.status, 42) << r.out << r.err;
    EXPECT_EQ(r.out, kNoDevMem + harness::kBanner + harness::error_lines(kNoLock, c.detail));
    EXPECT_FALSE(r.log_exists);
    harness::Result query = run(c.setup, "true", "-d -l ''");
    EXPECT_EQ(query.status, 0) << query.out << query.err;
    EXPECT_EQ(query.out, harness::device_query("1.30"));
  }
  EXPECT_FALSE(dir.exists("elsewhere/processor.lock"));
}

// A process of another user, kept in its own process group so that everything it starts goes with
// it; started by `command` (a shell command line), it is ready once it has printed "held".
class Holder {
 public:
  explicit Holder(const std::string& command) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string seen;
    char buf[64];
    ssize_t n;
    while (seen.find("held\n") == std::string::npos && (n = ::read(out[0], buf, sizeof buf)) > 0)
      seen.append(buf, static_cast<size_t>(n));
    held_ = seen.find("held\n") != std::string::npos;
    ::close(out[0]);
  }
  ~Holder() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// Every user may read the log, and so lock it: another user holding a lock on it never holds up a
// session, whose lock is a file of the program's own. That file still keeps two sessions apart:
// held by another process, it makes the session wait until it is let go.
TEST_F(RealHost, AReaderOfTheLogCannotHoldUpASession) {
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  dir.write("run.log", "an earlier session\n");
  ASSERT_EQ(::chmod(dir.file("run.log").c_str(), 0644), 0);
  Holder reader(kNobody + "flock " + dir.file("run.log") + " -c 'echo held; exec sleep 60'");
  ASSERT_TRUE(reader.held());
  auto start = std::chrono::steady_clock::now();
  harness::Result r = run("true", "true", "-d -l run.log");
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10.0);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find("in use by another session"), std::string::npos) << r.err;
  EXPECT_NE(r.log.find("Writing device query to stdout\n"), std::string::npos) << r.log;

  const std::string own = "L=/run/flash_mpx3/$(stat -c 'log.%d.%i.lock' $D/run.log); mkdir -m 700 /run/flash_mpx3; "
                          "install -m 600 /dev/null $L; flock $L sleep 2 >/dev/null 2>&1 </dev/null & " +
                          wait_until_held("$L");
  harness::Result waited = run(own, "true", "-d -l run.log");
  EXPECT_EQ(waited.status, 0) << waited.out << waited.err;
  EXPECT_NE(waited.err.find("Log file run.log is in use by another session; waiting up to 900 seconds for it ...\n"),
            std::string::npos)
      << waited.err;
}

}  // namespace

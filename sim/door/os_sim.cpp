// The door of flash_mpx3_sim: device paths, clocks and probes are answered by the simulated world;
// ordinary files pass through to the real system.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "os/file_lock.h"
#include "os/os.h"
#include "sim/models/cleanup.h"
#include "sim/models/models.h"
#include "sim/world/keys.h"
#include "sim/world/world.h"

namespace os {
namespace {

// Simulated descriptors are numbered far above anything the real process opens, so that a stray
// real call on one fails instead of touching a real file.
constexpr int kFirstFd = 1 << 20;

// The descriptors and mappings of the world's nodes go with the world.
struct Fds : sim::Part {
  std::map<int, std::unique_ptr<sim::Node>> open;
  int next = kFirstFd;
  // Which node each live mapping belongs to, so that munmap reaches the right model.
  std::map<void*, sim::Node*> mappings;
};

Fds& fds() { return sim::part<Fds>(); }

sim::Node* node(int fd) {
  auto it = fds().open.find(fd);
  return it == fds().open.end() ? nullptr : it->second.get();
}

std::map<void*, sim::Node*>& mappings() { return fds().mappings; }

// The processor's lock, held by this world until it stops.
struct ProcessorLock : sim::Part {
  int fd = -1;
  std::string path;
  ProcessorLock() = default;
  ProcessorLock(const ProcessorLock&) = delete;
  ProcessorLock& operator=(const ProcessorLock&) = delete;
  ~ProcessorLock() override {
    if (fd >= 0) ::close(fd);
  }
};

// The path of the log's lock file, which the session names when it cannot be had.
struct LogLockPath : sim::Part {
  std::string path;
};

}  // namespace

int open(const char* path, int flags) {
  if (!sim::is_virtual_path(path)) return ::open(path, flags);
  int err = 0;
  std::unique_ptr<sim::Node> n = sim::open_node(path, flags, &err);
  if (!n) {
    errno = err != 0 ? err : ENOENT;
    return -1;
  }
  int fd = fds().next++;
  fds().open[fd] = std::move(n);
  return fd;
}

// The simulated "/dev/mem" is the memory device unless the machine puts something else there.
int open_physical_memory(int flags) {
  if (sim::key_bool(sim::kFaultsDevmemNotDevice)) {
    errno = ENODEV;
    return -1;
  }
  return open("/dev/mem", flags);
}

int close(int fd) {
  if (fd < kFirstFd) return ::close(fd);
  if (fds().open.erase(fd) == 0) {
    errno = EBADF;
    return -1;
  }
  return 0;
}

ssize_t read(int fd, void* buf, size_t len) {
  if (fd < kFirstFd) return ::read(fd, buf, len);
  sim::Node* n = node(fd);
  if (n == nullptr) { errno = EBADF; return -1; }
  return n->read(buf, len);
}

ssize_t write(int fd, const void* buf, size_t len) {
  if (fd < kFirstFd) return ::write(fd, buf, len);
  sim::Node* n = node(fd);
  if (n == nullptr) { errno = EBADF; return -1; }
  return n->write(buf, len);
}

int ioctl(int fd, unsigned long request, void* arg) {
  if (fd < kFirstFd) return ::ioctl(fd, request, arg);
  sim::Node* n = node(fd);
  if (n == nullptr) { errno = EBADF; return -1; }
  return n->ioctl(request, arg);
}

// Readiness on the virtual clock: the wait jumps from one scheduled event to the next until a
// node is ready or the time-out has passed.
int poll(struct pollfd* fds_in, nfds_t nfds, int timeout_ms) {
  uint64_t deadline = timeout_ms < 0 ? UINT64_MAX
                                     : sim::now_us() + static_cast<uint64_t>(timeout_ms) * 1000u;
  for (;;) {
    int ready = 0;
    for (nfds_t i = 0; i < nfds; ++i) {
      fds_in[i].revents = 0;
      sim::Node* n = node(fds_in[i].fd);
      if (n == nullptr) {
        fds_in[i].revents = POLLNVAL;
      } else {
        int ev = n->poll_ready(fds_in[i].events);
        if (ev < 0) { errno = EINVAL; return -1; }
        fds_in[i].revents = static_cast<short>(ev);
      }
      if (fds_in[i].revents != 0) ++ready;
    }
    if (ready > 0) return ready;
    uint64_t now = sim::now_us();
    if (now >= deadline) return 0;
    uint64_t next = sim::next_event_us();
    if (next == UINT64_MAX && deadline == UINT64_MAX) { errno = EINTR; return -1; }
    sim::advance_to(next < deadline ? (next > now ? next : now) : deadline);
  }
}

int path_kind(const char* path) {
  if (sim::is_virtual_path(path)) return sim::path_kind(path);
  struct stat st;
  if (::stat(path, &st) != 0) return 0;
  return S_ISDIR(st.st_mode) ? 1 : 2;
}

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset) {
  if (fd < kFirstFd) return ::mmap(addr, len, prot, flags, fd, offset);
  sim::Node* n = node(fd);
  if (n == nullptr) { errno = EBADF; return MAP_FAILED; }
  void* p = n->mmap(len, prot, flags, offset);
  if (p != MAP_FAILED) mappings()[p] = n;
  return p;
}

int munmap(void* addr, size_t len) {
  auto it = mappings().find(addr);
  if (it == mappings().end()) return ::munmap(addr, len);
  sim::Node* n = it->second;
  mappings().erase(it);
  return n->munmap(addr, len);
}

uint8_t mmio_read8(const volatile void* p) { return static_cast<uint8_t>(sim::mmio_read(p, 8)); }
uint16_t mmio_read16(const volatile void* p) { return static_cast<uint16_t>(sim::mmio_read(p, 16)); }
uint32_t mmio_read32(const volatile void* p) { return sim::mmio_read(p, 32); }
void mmio_write8(volatile void* p, uint8_t v) { sim::mmio_write(p, 8, v); }
void mmio_write16(volatile void* p, uint16_t v) { sim::mmio_write(p, 16, v); }
void mmio_write32(volatile void* p, uint32_t v) { sim::mmio_write(p, 32, v); }

// A probe's output is handed back through an anonymous temporary file, read like a pipe.
// The exit status of each probe still open, handed back by pclose as a wait status.
std::map<FILE*, int>& probe_status() {
  static std::map<FILE*, int> table;
  return table;
}

FILE* popen(const char* command, const char* mode) {
  std::string out;
  int status = std::strcmp(mode, "r") != 0 ? -1 : sim::run_command(command, &out);
  if (status < 0) {
    errno = EAGAIN;
    return nullptr;
  }
  FILE* f = std::tmpfile();
  if (f == nullptr) return nullptr;
  std::fwrite(out.data(), 1, out.size(), f);
  std::rewind(f);
  probe_status()[f] = (status & 0xFF) << 8;
  return f;
}

int pclose(FILE* stream) {
  auto it = probe_status().find(stream);
  int status = it == probe_status().end() ? 0 : it->second;
  if (it != probe_status().end()) probe_status().erase(it);
  return std::fclose(stream) == 0 ? status : -1;
}

time_t time(time_t* out) {
  time_t t = static_cast<time_t>(sim::now_us() / 1000000u);
  if (out != nullptr) *out = t;
  return t;
}

// Every clock of the simulated machine is the virtual one.
int clock_gettime(clockid_t, struct timespec* ts) {
  uint64_t us = sim::now_us();
  ts->tv_sec = static_cast<time_t>(us / 1000000u);
  ts->tv_nsec = static_cast<long>(us % 1000000u) * 1000;
  return 0;
}

int gettimeofday(struct timeval* tv) {
  uint64_t us = sim::now_us();
  tv->tv_sec = static_cast<time_t>(us / 1000000u);
  tv->tv_usec = static_cast<suseconds_t>(us % 1000000u);
  return 0;
}

// A busy loop reads this counter back to back; each read costs a little virtual time, as it
// costs real time on the real machine, so such a loop always comes to its end.
clock_t times(struct tms* buf) {
  long ticks = clock_ticks_per_second();
  if (ticks < 1) ticks = 100;
  sim::advance_us(static_cast<uint64_t>(sim::key_int(sim::kClockTimesCallUs)));
  if (buf != nullptr) std::memset(buf, 0, sizeof *buf);
  return static_cast<clock_t>(sim::now_us() / (1000000u / static_cast<uint64_t>(ticks)));
}

long clock_ticks_per_second() { return static_cast<long>(sim::key_int(sim::kClockTicks)); }

unsigned sleep(unsigned seconds) {
  sim::advance_us(static_cast<uint64_t>(seconds) * 1000000u);
  return 0;
}

int usleep(useconds_t usec) {
  sim::advance_us(usec);
  return 0;
}

int nanosleep(const struct timespec* req, struct timespec* rem) {
  if (req->tv_nsec < 0 || req->tv_nsec > 999999999 || req->tv_sec < 0) {
    errno = EINVAL;
    return -1;
  }
  sim::advance_us(static_cast<uint64_t>(req->tv_sec) * 1000000u +
                  static_cast<uint64_t>(req->tv_nsec) / 1000u);
  if (rem != nullptr) *rem = timespec{0, 0};
  return 0;
}

// Termination signals the program leaves at the default also remove the simulator's private
// files on their way; the program sees and gets what it asked for.
int sigaction(int sig, const struct sigaction* act, struct sigaction* old) {
  return sim::program_sigaction(sig, act, old);
}

uid_t getuid() { return static_cast<uid_t>(sim::key_int(sim::kUid)); }
int getpagesize() { return static_cast<int>(sim::key_int(sim::kPageSize)); }

// The processor's lock lives in the state folder, so runs on one simulated machine keep each
// other out and runs on different machines (tests in parallel) never meet. Without a state folder
// nothing of the machine is shared, and the lock is the run's own.
int lock_processor(const char** path, const char** why) {
  ProcessorLock& lock = sim::part<ProcessorLock>();
  lock.path = sim::state_file("processor.lock");
  *path = lock.path.c_str();
  if (lock.path.empty()) return 0;
  int fd = ::open(lock.path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *why = std::strerror(errno);
    return -1;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    lock.fd = fd;  // kept open until the world stops
    return 0;
  }
  int err = errno;
  ::close(fd);
  if (err == EWOULDBLOCK) return 1;
  *why = std::strerror(err);
  return -1;
}

// A log's lock file is in the state folder too, named for the log's device and inode: sessions of
// one simulated machine that share a log keep out of each other, and a reader of the log holds
// none of them. Without a state folder there is no machine to keep the files in, and the session
// locks the log itself, so that two such runs on one log still never mix their lines.
int open_log_lock(int log_fd, const char** path, const char** why) {
  std::string& lock_path = sim::part<LogLockPath>().path;
  struct stat log;
  if (::fstat(log_fd, &log) != 0) {
    *path = "";
    *why = std::strerror(errno);
    return -1;
  }
  char name[64];
  std::snprintf(name, sizeof name, "log.%llu.%llu.lock", static_cast<unsigned long long>(log.st_dev),
                static_cast<unsigned long long>(log.st_ino));
  lock_path = sim::state_file(name);
  *path = lock_path.c_str();
  int fd = lock_path.empty() ? ::fcntl(log_fd, F_DUPFD_CLOEXEC, 0)
                             : ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) *why = std::strerror(errno);
  return fd;
}

// "locks.wait_s" shortens a wait, so that a test sees its end in a second.
int lock_file(int fd, int seconds) {
  if (seconds > 0) seconds = static_cast<int>(sim::key_int(sim::kLocksWaitS, seconds));
  return wait_for_file_lock(fd, seconds);
}

void pci_access_setup(struct pci_access* access) {
  sim::build_world();
  sim::pci_setup(access);
}

}  // namespace os

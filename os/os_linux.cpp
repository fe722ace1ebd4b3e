// The real machine behind the door: each procedure is the system call it names.
#include "os/os.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "os/file_lock.h"

extern char** environ;

namespace os {
namespace {

// Probe commands run as root: they find their programs in the system's folders only, never
// through a PATH (or a shell start-up file) that the caller chose.
constexpr const char* kProbePath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char* kDroppedVariables[] = {"PATH=", "ENV=", "BASH_ENV=", "CDPATH=", "IFS="};

struct ProbeChild {
  FILE* stream;
  pid_t pid;
};
std::vector<ProbeChild> probe_children;

std::vector<char*> probe_environment() {
  std::vector<char*> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    bool dropped = false;
    for (const char* name : kDroppedVariables)
      dropped = dropped || std::strncmp(*e, name, std::strlen(name)) == 0;
    if (!dropped) env.push_back(*e);
  }
  env.push_back(const_cast<char*>(kProbePath));
  env.push_back(nullptr);
  return env;
}

}  // namespace

int open(const char* path, int flags) { return ::open(path, flags); }
int close(int fd) { return ::close(fd); }
ssize_t read(int fd, void* buf, size_t len) { return ::read(fd, buf, len); }
ssize_t write(int fd, const void* buf, size_t len) { return ::write(fd, buf, len); }
int ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }
int poll(struct pollfd* fds, nfds_t nfds, int timeout_ms) { return ::poll(fds, nfds, timeout_ms); }

int path_kind(const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0) return 0;
  return S_ISDIR(st.st_mode) ? 1 : 2;
}

namespace {
constexpr unsigned kMemMajor = 1;
constexpr unsigned kMemMinor = 1;

bool memory_device(const struct stat& st) {
  return S_ISCHR(st.st_mode) && major(st.st_rdev) == kMemMajor && minor(st.st_rdev) == kMemMinor;
}
}  // namespace

int open_physical_memory(int flags) {
  constexpr const char* kPath = "/dev/mem";
  struct stat st;
  if (::stat(kPath, &st) != 0) return -1;
  if (!memory_device(st)) {
    errno = ENODEV;
    return -1;
  }
  // Without blocking: should something else have taken the name since, a pipe must not hold the
  // run at its open.
  int fd = ::open(kPath, flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !memory_device(st)) {
    ::close(fd);
    errno = ENODEV;
    return -1;
  }
  return fd;
}

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset) {
  return ::mmap(addr, len, prot, flags, fd, offset);
}
int munmap(void* addr, size_t len) { return ::munmap(addr, len); }

uint8_t mmio_read8(const volatile void* p) { return *static_cast<const volatile uint8_t*>(p); }
uint16_t mmio_read16(const volatile void* p) { return *static_cast<const volatile uint16_t*>(p); }
uint32_t mmio_read32(const volatile void* p) { return *static_cast<const volatile uint32_t*>(p); }
void mmio_write8(volatile void* p, uint8_t v) { *static_cast<volatile uint8_t*>(p) = v; }
void mmio_write16(volatile void* p, uint16_t v) { *static_cast<volatile uint16_t*>(p) = v; }
void mmio_write32(volatile void* p, uint32_t v) { *static_cast<volatile uint32_t*>(p) = v; }

FILE* popen(const char* command, const char* mode) {
  if (std::strcmp(mode, "r") != 0) {
    errno = EINVAL;
    return nullptr;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<char*> env = probe_environment();
  char sh[] = "sh";
  char dash_c[] = "-c";
  char* argv[] = {sh, dash_c, const_cast<char*>(command), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    errno = rc;
    return nullptr;
  }
  FILE* stream = ::fdopen(fds[0], "r");
  if (stream == nullptr) {
    int err = errno;
    ::close(fds[0]);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    errno = err;
    return nullptr;
  }
  probe_children.push_back(ProbeChild{stream, pid});
  return stream;
}

int pclose(FILE* stream) {
  for (auto it = probe_children.begin(); it != probe_children.end(); ++it) {
    if (it->stream != stream) continue;
    pid_t pid = it->pid;
    probe_children.erase(it);
    std::fclose(stream);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return -1;
    }
    return status;
  }
  errno = ECHILD;
  return -1;
}

time_t time(time_t* out) { return ::time(out); }
int clock_gettime(clockid_t clock, struct timespec* ts) { return ::clock_gettime(clock, ts); }
int gettimeofday(struct timeval* tv) { return ::gettimeofday(tv, nullptr); }
clock_t times(struct tms* buf) { return ::times(buf); }
long clock_ticks_per_second() { return ::sysconf(_SC_CLK_TCK); }
unsigned sleep(unsigned seconds) { return ::sleep(seconds); }
int usleep(useconds_t usec) { return ::usleep(usec); }
int nanosleep(const struct timespec* req, struct timespec* rem) { return ::nanosleep(req, rem); }

int sigaction(int sig, const struct sigaction* act, struct sigaction* old) {
  return ::sigaction(sig, act, old);
}

uid_t getuid() { return ::getuid(); }
int getpagesize() { return ::getpagesize(); }

namespace {

// Lock folders in the order tried. They are usually writable by every user (sticky), so a lock
// file found there must be the caller's own regular file: one that another user made could be
// held by that user for ever, and is replaced.
constexpr const char* kLockPaths[] = {"/run/lock/flash_mpx3.lock", "/var/lock/flash_mpx3.lock"};

int open_lock_file(const char* path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != ELOOP) return -1;
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) return fd;
    if (fd >= 0) ::close(fd);
    // Another run may have replaced it first.
    if (::unlink(path) != 0 && errno != ENOENT) return -1;
  }
  errno = EPERM;
  return -1;
}

}  // namespace

int lock_processor(const char** path) {
  int err = ENOENT;
  for (const char* candidate : kLockPaths) {
    *path = candidate;
    int fd = open_lock_file(candidate);
    if (fd < 0) {
      err = errno;
      continue;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;  // kept open until the process ends
    err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return 1;
  }
  *path = kLockPaths[0];
  errno = err;
  return -1;
}

int lock_file(int fd, int seconds) { return wait_for_file_lock(fd, seconds); }

void pci_access_setup(struct pci_access*) {}

}  // namespace os

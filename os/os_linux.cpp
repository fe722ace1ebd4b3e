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
#include <climits>
#include <cstdio>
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

// The run's lock files live where no other user can make, replace or open them: one who could open
// a lock file could hold it for ever. That is a folder of the program's own in /run, which only
// root may write; when /run cannot hold it (missing, read-only), the log folder, made when missing
// as for the default log.
constexpr const char* kRunFolder = "/run";
constexpr const char* kOwnFolderName = "flash_mpx3";
constexpr const char* kOwnFolder = "/run/flash_mpx3";
constexpr mode_t kOwnFolderMode = 0700;
constexpr const char* kLogFolder = "/var/zet";
constexpr mode_t kLogFolderMode = 0755;
constexpr mode_t kLockFileMode = 0600;
constexpr const char* kProcessorLockName = "processor.lock";
// Earlier entries set aside under one name before the run gives up looking for a free one.
constexpr int kSetAsideNames = 100;

// Why a folder cannot hold the locks, or nullptr when it can.
const char* folder_fault(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return "not a folder";
  if (st.st_uid != ::geteuid()) return "owned by another user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by other users";
  return nullptr;
}

// Whether an entry is a lock file of the program's own: a regular file of the caller's that no one
// else may open.
bool own_lock_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Moves whatever stands at `name` in the folder `dir` to "<name>.set-aside-<n>", without following
// it, opening it or replacing anything: it is left there for an administrator to look at.
int set_aside(int dir, const char* name) {
  char aside[NAME_MAX + 1];
  for (int n = 1; n <= kSetAsideNames; ++n) {
    std::snprintf(aside, sizeof aside, "%s.set-aside-%d", name, n);
    if (::renameat2(dir, name, dir, aside, RENAME_NOREPLACE) == 0) return 0;
    if (errno == ENOENT) return 0;  // another run set it aside first
    if (errno != EEXIST) return -1;
  }
  return -1;
}

enum class FolderState { kOpen, kCannotMake, kFailed, kSomethingElse };

struct Folder {
  FolderState state;
  int fd;
  const char* why;  // unless kOpen
};

// Opens the folder `path` (relative to `parent`), made with `mode` when missing; a link there is
// never followed.
Folder open_folder(int parent, const char* path, mode_t mode) {
  bool made = ::mkdirat(parent, path, mode) == 0;
  if (!made && errno != EEXIST) return {FolderState::kCannotMake, -1, std::strerror(errno)};
  int fd = ::openat(parent, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ELOOP && errno != ENOTDIR) return {FolderState::kFailed, -1, std::strerror(errno)};
    struct stat st;
    bool link = ::fstatat(parent, path, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    return {FolderState::kSomethingElse, -1, link ? "a symbolic link" : "not a folder"};
  }
  struct stat st;
  const char* fault = ::fstat(fd, &st) == 0 ? folder_fault(st) : std::strerror(errno);
  if (fault != nullptr) {
    ::close(fd);
    return {FolderState::kSomethingElse, -1, fault};
  }
  // Whatever the umask says.
  if (made) ::fchmod(fd, mode);
  return {FolderState::kOpen, fd, nullptr};
}

// The lock folder, found once and kept open for the process.
int lock_folder_fd = -1;
const char* lock_folder_path = nullptr;

// Whatever stands at /run/flash_mpx3 that is not a folder of the caller's own that only it may
// write (a link, a file, another user's folder) is set aside and the folder made afresh. The log
// folder is never set aside: one that is not sound refuses the lock.
int lock_folder(const char** path, const char** why) {
  if (lock_folder_fd >= 0) {
    *path = lock_folder_path;
    return lock_folder_fd;
  }
  Folder found{FolderState::kCannotMake, -1, nullptr};
  int parent = ::open(kRunFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent >= 0) {
    *path = kOwnFolder;
    found = open_folder(parent, kOwnFolderName, kOwnFolderMode);
    for (int attempt = 0; attempt < 2 && found.state == FolderState::kSomethingElse; ++attempt) {
      if (set_aside(parent, kOwnFolderName) != 0) found = {FolderState::kFailed, -1, std::strerror(errno)};
      else found = open_folder(parent, kOwnFolderName, kOwnFolderMode);
    }
    ::close(parent);
  }
  if (found.state == FolderState::kCannotMake) {
    *path = kLogFolder;
    found = open_folder(AT_FDCWD, kLogFolder, kLogFolderMode);
  }
  if (found.state != FolderState::kOpen) {
    *why = found.why;
    return -1;
  }
  lock_folder_fd = found.fd;
  lock_folder_path = *path;
  return lock_folder_fd;
}

// Opens the lock file `name` in the lock folder, made with mode 0600 when missing. Whatever else
// stands at the name is set aside first; its kind is known before anything is opened, so no link is
// followed and no device or FIFO is opened.
int open_lock_file(int dir, const char* name, const char** why) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat st;
    bool own = true;
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      own = own_lock_file(st);
    } else if (errno != ENOENT) {
      *why = std::strerror(errno);
      return -1;
    }
    if (own) {
      int fd = ::openat(dir, name, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                        kLockFileMode);
      if (fd < 0 && errno != ELOOP && errno != EISDIR) {
        *why = std::strerror(errno);
        return -1;
      }
      if (fd >= 0 && ::fstat(fd, &st) == 0 && own_lock_file(st)) return fd;
      if (fd >= 0) ::close(fd);
    }
    if (set_aside(dir, name) != 0) {
      *why = std::strerror(errno);
      return -1;
    }
  }
  *why = "something else keeps taking its place";
  return -1;
}

char processor_lock_path[PATH_MAX];
char log_lock_path[PATH_MAX];

}  // namespace

int lock_processor(const char** path, const char** why) {
  int dir = lock_folder(path, why);
  if (dir < 0) return -1;
  std::snprintf(processor_lock_path, sizeof processor_lock_path, "%s/%s", *path, kProcessorLockName);
  *path = processor_lock_path;
  int fd = open_lock_file(dir, kProcessorLockName, why);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;  // kept open until the process ends
  int err = errno;
  ::close(fd);
  if (err == EWOULDBLOCK) return 1;
  *why = std::strerror(err);
  return -1;
}

int open_log_lock(int log_fd, const char** path, const char** why) {
  struct stat log;
  if (::fstat(log_fd, &log) != 0) {
    *path = "";
    *why = std::strerror(errno);
    return -1;
  }
  // A caller who is not root can make no folder in /run and may not own the log folder: it locks
  // the log itself, as it always did. Such a run reaches no device, so the worst a reader of its
  // log can do is keep it waiting for the bounded time.
  if (::geteuid() != 0) {
    *path = "";
    int fd = ::fcntl(log_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) *why = std::strerror(errno);
    return fd;
  }
  int dir = lock_folder(path, why);
  if (dir < 0) return -1;
  char name[64];
  std::snprintf(name, sizeof name, "log.%llu.%llu.lock", static_cast<unsigned long long>(log.st_dev),
                static_cast<unsigned long long>(log.st_ino));
  std::snprintf(log_lock_path, sizeof log_lock_path, "%s/%s", *path, name);
  *path = log_lock_path;
  return open_lock_file(dir, name, why);
}

int lock_file(int fd, int seconds) { return wait_for_file_lock(fd, seconds); }

void pci_access_setup(struct pci_access*) {}

}  // namespace os

// Removal of the private PCI tree from a signal handler: only system calls, no allocation.
#include "sim/models/cleanup.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace sim {
namespace {

constexpr int kSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
constexpr int kMaxDepth = 8;  // the tree is four levels deep

char tree[4096];
volatile sig_atomic_t armed = 0;
pid_t owner = 0;
// Per signal: our handler stands where the program asked for the default, and what it asked.
bool ours[NSIG];
struct sigaction wanted[NSIG];

bool cleanup_signal(int sig) {
  for (int s : kSignals)
    if (s == sig) return true;
  return false;
}

// Removes `name` (relative to `dirfd`) and everything under it, with system calls only.
void remove_at(int dirfd, const char* name, int depth) {
  if (::unlinkat(dirfd, name, 0) == 0 || depth > kMaxDepth) return;
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    alignas(8) char buf[4096];
    bool removed = true;
    // Entries go while the folder is read: read it again from the start until it is empty.
    while (removed) {
      removed = false;
      ::lseek(fd, 0, SEEK_SET);
      for (;;) {
        long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
          // A record: inode (8), offset (8), record length (2), type (1), name.
          unsigned short reclen = 0;
          std::memcpy(&reclen, buf + at + 16, sizeof reclen);
          const char* entry = buf + at + 19;
          at += reclen;
          if (reclen == 0) break;
          if (std::strcmp(entry, ".") == 0 || std::strcmp(entry, "..") == 0) continue;
          remove_at(fd, entry, depth + 1);
          removed = true;
        }
      }
    }
    ::close(fd);
  }
  ::unlinkat(dirfd, name, AT_REMOVEDIR);
}

void on_termination(int sig) {
  int saved = errno;
  if (armed != 0 && ::getpid() == owner) remove_at(AT_FDCWD, tree, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  errno = saved;
  // Delivered with the default action once this handler returns: the process dies of it.
  ::raise(sig);
}

void install_ours(int sig) {
  struct sigaction act {};
  act.sa_handler = on_termination;
  sigemptyset(&act.sa_mask);
  if (::sigaction(sig, &act, nullptr) == 0) ours[sig] = true;
}

}  // namespace

void keep_private_tree(const std::string& root) {
  if (root.size() >= sizeof tree) return;  // the next run removes it
  std::memcpy(tree, root.c_str(), root.size() + 1);
  owner = ::getpid();
  armed = 1;
  for (int sig : kSignals) {
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) != 0) continue;
    if ((now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_DFL) {
      wanted[sig] = now;
      install_ours(sig);
    }
  }
}

void forget_private_tree() {
  armed = 0;
  for (int sig : kSignals) {
    if (!ours[sig]) continue;
    ours[sig] = false;
    ::sigaction(sig, &wanted[sig], nullptr);
  }
  tree[0] = '\0';
}

int program_sigaction(int sig, const struct sigaction* act, struct sigaction* old) {
  if (!cleanup_signal(sig)) return ::sigaction(sig, act, old);
  struct sigaction before {};
  if (ours[sig]) {
    before = wanted[sig];
  } else if (::sigaction(sig, nullptr, &before) != 0) {
    return -1;
  }
  if (act != nullptr) {
    const bool to_default = (act->sa_flags & SA_SIGINFO) == 0 && act->sa_handler == SIG_DFL;
    if (to_default && armed != 0) {
      wanted[sig] = *act;
      if (!ours[sig]) install_ours(sig);
    } else {
      if (::sigaction(sig, act, nullptr) != 0) return -1;
      ours[sig] = false;
    }
  }
  if (old != nullptr) *old = before;
  return 0;
}

}  // namespace sim

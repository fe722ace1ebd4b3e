// The wait for a lock on an ordinary file, shared by both machines: the process that holds the
// lock is a real one on either, so the wait is in real time.
#pragma once

#include <sys/file.h>
#include <time.h>

#include <cerrno>

namespace os {

inline int wait_for_file_lock(int fd, int seconds) {
  struct timespec start;
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK && errno != EINTR) return -1;
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole seconds alone would cut the wait short by up to one.
    long long waited_ms = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (waited_ms >= seconds * 1000LL) {
      errno = EWOULDBLOCK;
      return -1;
    }
    // A tenth of a second between tries: the holder's end is noticed at once, at no cost.
    struct timespec pause = {0, 100000000};
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace os

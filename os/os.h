// The one door between flash_mpx3 and the machine it runs on.
//
// Every call the program makes to the platform (device nodes, device requests, readiness polls,
// physical memory windows, probe commands, clocks and sleeps, the user id, the PCI access set-up)
// goes through these procedures. flash_mpx3 links the thin Linux layer (os_linux.cpp);
// flash_mpx3_sim links the simulated machine (sim/) behind the very same names, so the code above the
// door never knows which machine it runs on. Ordinary files (log, XML output, image, component XML,
// the current directory) are not behind the door: they are real files in both programs. Their locks
// are behind it, as is the processor's lock, for the place of a lock file differs between the two
// machines.
//
// The procedures keep the POSIX calling conventions (results, errno) of the calls they stand for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <csignal>
#include <poll.h>
#include <sys/time.h>
#include <sys/times.h>
#include <sys/types.h>
#include <unistd.h>

struct pci_access;

namespace os {

// ---- device nodes and device requests ----
int open(const char* path, int flags);
int close(int fd);
ssize_t read(int fd, void* buf, size_t len);
ssize_t write(int fd, const void* buf, size_t len);
// `arg` is the request's argument as the driver receives it: an address, or a value cast to one.
int ioctl(int fd, unsigned long request, void* arg);
int poll(struct pollfd* fds, nfds_t nfds, int timeout_ms);

// What lies at a device path: 0 nothing, 1 a directory, 2 anything else.
int path_kind(const char* path);

// ---- physical memory ("/dev/mem" windows) ----
// Opens "/dev/mem" only when it is the memory character device, before and after the open: a
// plain file or a pipe in its place is never mapped (a read past its end kills the process) or
// waited on, and fails with ENODEV as a device that is not there.
int open_physical_memory(int flags);
void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset);
int munmap(void* addr, size_t len);
// One access of exactly the given width to a mapped device register, in program order.
uint8_t mmio_read8(const volatile void* p);
uint16_t mmio_read16(const volatile void* p);
uint32_t mmio_read32(const volatile void* p);
void mmio_write8(volatile void* p, uint8_t v);
void mmio_write16(volatile void* p, uint16_t v);
void mmio_write32(volatile void* p, uint32_t v);

// ---- host commands (probes), read through a pipe ----
FILE* popen(const char* command, const char* mode);
int pclose(FILE* stream);

// ---- clocks and sleeps ----
time_t time(time_t* out);
// CLOCK_MONOTONIC for measuring waits that must not stretch or shrink when the calendar clock is set.
int clock_gettime(clockid_t clock, struct timespec* ts);
int gettimeofday(struct timeval* tv);
clock_t times(struct tms* buf);
long clock_ticks_per_second();  // sysconf(_SC_CLK_TCK)
unsigned sleep(unsigned seconds);
int usleep(useconds_t usec);
int nanosleep(const struct timespec* req, struct timespec* rem);

// ---- signal dispositions (real in both programs: a test signals the process itself) ----
int sigaction(int sig, const struct sigaction* act, struct sigaction* old);

// ---- identity and memory geometry ----
uid_t getuid();
int getpagesize();

// ---- locks ----
// The run's locks are files of the program's own that no other user can open: on the real machine
// in a folder that only root may write (/run/flash_mpx3, made when missing, or the log folder
// /var/zet when /run cannot hold it); on the simulated one in its state folder. Whatever stands at
// a lock's name and is not such a file (another user's file, a link, a folder) is set aside and
// never followed. When a lock cannot be had, *path names what stands in the way and *why says why.
//
// Takes the processor's exclusive lock for the rest of the process; the lock file stays open
// (close-on-exec, so that no probe command inherits it). 0 taken; 1 another process holds it; -1
// when no lock file can be had. *path names the lock file.
int lock_processor(const char** path, const char** why);
// Opens the lock file of the open log `log_fd` (an ordinary file), named for its device and inode:
// the session's hold on the log is taken on it, not on the log, which every user may read and so
// lock. The descriptor, close-on-exec; -1 with *path and *why when it cannot be had. A caller who
// is not root gets the log's own descriptor again (it has no lock folder to use).
int open_log_lock(int log_fd, const char** path, const char** why);
// Takes an exclusive lock on an open ordinary file, waiting up to `seconds` of real time for the
// process that holds it (a real process on either machine). 0 taken; -1 with errno, EWOULDBLOCK
// when it is still held at the end of the wait.
int lock_file(int fd, int seconds);

// ---- libpci ----
// Called on a fresh access object after pci_alloc and before pci_init: the real machine leaves it
// alone; the simulated one points libpci at the simulated bus.
void pci_access_setup(struct pci_access* access);

}  // namespace os

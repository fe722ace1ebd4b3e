// The signal guard.
#include "signals/signals.h"

#include <csignal>

#include "os/os.h"

namespace {

// SIGPIPE too: a console reader that goes away (a pager quit, a tee killed with the terminal's
// interrupt) must not end the flash at its next progress line. Console writes that fail are not
// checked anywhere, so the flash runs on to its end, its log and its XML record.
constexpr int kGuardedSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGALRM, SIGTERM, SIGPIPE};

}  // namespace

void ignore_interrupt_signals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ignore.sa_flags = 0;
  for (int sig : kGuardedSignals) os::sigaction(sig, &ignore, nullptr);
}

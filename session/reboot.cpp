// The health monitor probe and the wait for the processor after a reset.
#include <cstdio>

#include "os/os.h"
#include "report/console.h"
#include "session/probes.h"
#include "vida/channel.h"
#include "vida/commands.h"

namespace {

// Counted from before the first pause: a run that is not silent waits 3 plus 35 seconds before its
// first try, then tries every 3 seconds until more than 60 seconds have passed.
constexpr time_t kRebootWindow = 60;
constexpr unsigned kFirstPause = 3;
constexpr unsigned kSettle = 35;
constexpr unsigned kRetryPause = 3;
constexpr unsigned kAnsweredPause = 2;

}  // namespace

// Only ESX hosts are asked; a shell that cannot be started counts as no monitor, and any output
// byte means pgrep found the daemon.
int health_monitor_running(VidaChannel& channel) {
  if (!is_esx_host(channel)) return 0;
  FILE* pipe = os::popen("if [ \"`pgrep vidozizuzi`\" != '' ]; then echo EXIST; fi", "r");
  if (pipe == nullptr) return 0;
  char out[64];
  size_t n = std::fread(out, 1, sizeof out, pipe);
  os::pclose(pipe);
  return n > 0 ? 1 : 0;
}

void wait_for_reboot(VidaChannel& channel) {
  Console& console = channel.console;
  time_t start = os::time(nullptr);
  if (!console.silent) {
    console.say("***** MPX 3 reboot in progress (may take up to 60 seconds.)\n");
    os::sleep(kFirstPause);
    console.say("***** Please ignore console messages, if any.\n");
  }
  // The settling pause is kept even for silent runs; only the first pause and its messages are
  // skipped.
  os::sleep(kSettle);
  for (;;) {
    if (os::time(nullptr) - start > kRebootWindow) {
      console.say("Timeout! (Not fatal)\n");
      return;
    }
    os::sleep(kRetryPause);
    if (vida_open_channel(channel) != 0) {
      channel.handle = kNoChannel;
      console.say("MPX 3 still rebooting. Try again...\n");
      continue;
    }
    // An opened channel that does not answer is closed before the next try.
    if (vida_probe(channel) != 0) {
      console.say("MPX 3 still rebooting. Try again...\n");
      vida_close_channel(channel);
      continue;
    }
    os::sleep(kAnsweredPause);
    console.say("MPX 3 reboot completed.\n");
    return;
  }
}

// flash_mpx3_sim: the flasher with the simulated machine behind its door. It takes the flasher's
// own command line; only "--help" as the one argument, which the flasher refuses as an unknown
// option, is the simulator's: it says what the simulator adds and where that is described, and
// builds no world.
#include <cstdio>
#include <cstring>

#include "session/session.h"

namespace {

constexpr const char* kHelp =
    "usage: flash_mpx3_sim [FLASHER OPTIONS]\n"
    "       flash_mpx3_sim --help\n"
    "\n"
    "flash_mpx3 on a simulated MPX 3 machine, for rehearsals and tests: the flasher's own options,\n"
    "prompts, log, XML documents and exit statuses (man 8 flash_mpx3), with the processor, the\n"
    "host and the flash part simulated and every wait passing on a virtual clock.\n"
    "\n"
    "Environment:\n"
    "  MPX3_SIM        file holding the machine description, a JSON object of keys; unset or\n"
    "                  empty: the default machine (the MPX 3 present, firmware 1.20, serial\n"
    "                  SIM0000001, no TPM, no host driver, run by root)\n"
    "  MPX3_SIM_STATE  folder that keeps the flash contents, the installed firmware, the virtual\n"
    "                  clock, a transcript and the processor's lock between runs; unset: nothing\n"
    "                  persists\n"
    "\n"
    "A machine description the simulator cannot model ends the run with status 125 and one line\n"
    "on standard error, before anything else.\n"
    "\n"
    "Documents: " FLASH_SIM_DOC_DIR "/simulator.md (the environment, the state\n"
    "folder and the machine keys), sim-channel.md, sim-firmware.md and sim-hardware.md there;\n"
    "manual pages flash_mpx3_sim(1), mpx3_sim_image(1) and flash_mpx3(8).\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kHelp, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  return run_session(argc, argv);
}

// Stand-ins until the channel road is built; removed by the change that builds it.
#include "session/probes.h"
#include "vida/vida.h"

ZetCiHandle vida_channel = kNoChannel;
int is_esx_host() { return 0; }
int vida_open_channel(ZetCiHandle* channel) { *channel = nullptr; return 1; }
void vida_close_channel(ZetCiHandle) {}
int vida_get_firmware_version(char*) { return 1; }
int vida_get_serial_number(char*) { return 1; }
int vida_probe() { return 1; }
int flash_firmware(FILE*) { return 17; }
int health_monitor_running() { return 0; }
void ignore_interrupt_signals() {}
void wait_for_reboot() {}

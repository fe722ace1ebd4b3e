// The processor's firmware in the simulated machine. Placeholder: it never answers yet.
#include "sim/sim.h"

namespace sim {

void install_firmware() {}
bool fw_answering() { return false; }
void fw_receive(const uint8_t*, size_t) {}
size_t fw_reply_pending() { return 0; }
size_t fw_take_reply(uint8_t*, size_t) { return 0; }
int fw_send_fault() { return 0; }
int fw_recv_fault() { return 0; }

}  // namespace sim

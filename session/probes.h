// Host-facing routines of the session: driver and service probes, the reboot wait.
#pragma once

#include "report/fixed_text.h"

struct VidaChannel;

// 0 when no driver of the processor is loaded, 1 to 6 for the loaded driver (see the advice table),
// kDriverProbeFailed when a probe command could not be run (`detail` then says which).
constexpr int kDriverProbeFailed = 7;
int probe_host_driver(ErrorDetail& detail);
// Advice lines printed for driver states 1 to 6 (index 0 unused), each list ended by nullptr.
extern const char* const* const driver_advice[7];
// 1 when the host is VMware ESX and the health monitor daemon runs; `channel` keeps the answer
// to the first question.
int health_monitor_running(VidaChannel& channel);
// After a successful channel flash: waits until the processor answers again on `channel`, or 60
// seconds. The channel is left closed.
void wait_for_reboot(VidaChannel& channel);

// Host-facing routines of the session: driver and service probes, the reboot wait.
#pragma once

// 0 when no driver of the processor is loaded, 1 to 6 for the loaded driver (see the advice table),
// kDriverProbeFailed when a probe command could not be run (the error detail says which).
constexpr int kDriverProbeFailed = 7;
int probe_host_driver();
// Advice lines printed for driver states 1 to 6 (index 0 unused), each list ended by nullptr.
extern const char* const* const driver_advice[7];
// 1 when the host is VMware ESX and the health monitor daemon runs.
int health_monitor_running();
// After a successful channel flash: waits until the processor answers again, or 60 seconds.
void wait_for_reboot();

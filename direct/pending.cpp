// Stand-ins until the direct road is built; removed by the change that builds it.
#include "direct/direct.h"
#include "platform/smbios.h"
#include "session/probes.h"

int direct_program(FILE*) { return 4; }
int probe_host_driver() { return 0; }
static const char* const kNone[] = {nullptr};
const char* const* const driver_advice[7] = {kNone, kNone, kNone, kNone, kNone, kNone, kNone};
int smbios_load() { return 3; }
const uint8_t* smbios_find_structure(int) { return nullptr; }

// The millisecond delay of the direct engine's polls.
#pragma once

#include <cstdint>

void flash_delay(uint32_t ms);
void flash_wait(uint32_t ms);

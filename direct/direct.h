// The direct flash engine's entry: programs the SPI part, or only resets the IOP.
#pragma once

#include <cstdio>

// Returns 0, 4, 24 or 25; the error has been reported when it returns.
int direct_program(FILE* image);

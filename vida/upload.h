// The firmware upload over the management channel.
#pragma once

#include <cstdio>

// Flashes the open image over the channel; 0 or an error code.
int flash_firmware(FILE* image);
long file_size(FILE* file);

// The firmware upload over the management channel.
#pragma once

#include <cstdio>

struct VidaChannel;

// Flashes the open image over the open channel; 0 or an error code.
int flash_firmware(VidaChannel& channel, FILE* image);
long file_size(FILE* file);

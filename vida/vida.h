// The management channel, its exchange, the management commands and the firmware upload.
#pragma once

#include <cstdint>
#include <cstdio>

#include "riza/zetci.h"

// The process's management channel; kNoChannel while none is open.
extern ZetCiHandle vida_channel;
inline ZetCiHandle const kNoChannel = reinterpret_cast<ZetCiHandle>(-1);

int is_esx_host();
int vida_open_channel(ZetCiHandle* channel);
void vida_close_channel(ZetCiHandle channel);
int vida_transact(ZetCiHandle* channel, const uint8_t* request, uint16_t request_len,
                  uint8_t* reply, uint16_t* reply_len, int32_t timeout_ms);
int recreate_channel(ZetCiHandle* channel);

int vida_probe();
int vida_get_firmware_version(char* version);
int vida_get_serial_number(char serial[21]);

// Flashes the open image over the channel; 0 or an error code.
int flash_firmware(FILE* image);
long file_size(FILE* file);

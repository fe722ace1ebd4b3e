// The management channel: its creation, the request/response exchange and its recovery.
#pragma once

#include <cstdint>

#include "riza/zetci.h"

// The process's management channel; kNoChannel while none is open.
extern ZetCiHandle vida_channel;
inline ZetCiHandle const kNoChannel = reinterpret_cast<ZetCiHandle>(-1);

// 1 on a VMware ESX 4.x host, whose driver receives differently; read once.
int is_esx_host();
int vida_open_channel(ZetCiHandle* channel);
void vida_close_channel(ZetCiHandle channel);
int vida_transact(ZetCiHandle* channel, const uint8_t* request, uint16_t request_len,
                  uint8_t* reply, uint16_t* reply_len, int32_t timeout_ms);
int recreate_channel(ZetCiHandle* channel);

// Sends of one request in a single exchange when every re-creation succeeds but every send
// fails; the last failure ends the exchange with its send status.
constexpr int kMaxSendAttempts = 5;
constexpr uint8_t kResponseFill = 0x55;


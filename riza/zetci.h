// The channel interface: packets between the host and the management processor over one of three
// kinds of kernel driver (per-channel nodes, the same nodes on VMware ESX 4.x, the shared device).
#pragma once

#include <cstdint>

using ZetCiHandle = void*;

// Status codes 0 to 40; texts in ci_status_short / ci_status_long. The codes the library returns
// or its callers tell apart have names; the others exist only as texts.
constexpr uint32_t kCiStatusSuccess = 0;
constexpr uint32_t kCiStatusNoDriver = 1;
constexpr uint32_t kCiStatusNoDevice = 2;
constexpr uint32_t kCiStatusNoMemory = 3;
constexpr uint32_t kCiStatusBadConnection = 4;
constexpr uint32_t kCiStatusBadDescriptorCount = 5;
constexpr uint32_t kCiStatusBadDescriptorSize = 6;
constexpr uint32_t kCiStatusFifoFull = 20;
constexpr uint32_t kCiStatusFifoEmpty = 21;
constexpr uint32_t kCiStatusPartialTransfer = 22;
constexpr uint32_t kCiStatusNoKey = 26;
constexpr uint32_t kCiStatusUnableToWait = 33;
constexpr uint32_t kCiStatusDisconnected = 38;
constexpr uint32_t kCiStatusCount = 41;

extern const char* const ci_status_short[kCiStatusCount];
extern const char* const ci_status_long[kCiStatusCount];

uint32_t ZetCiInitialize(int flags);
uint32_t ZetCiCreate(void* Key, ZetCiHandle* Handle, uint32_t SendPackets, uint32_t SendPacketSize,
                     uint32_t RecvPackets, uint32_t RecvPacketSize, uint32_t Priority,
                     const uint32_t* WaitTime);
uint32_t ZetCiOpen(void* Key, ZetCiHandle* Handle);
uint32_t ZetCiSend(ZetCiHandle Handle, const void* buffer, uint32_t length, uint32_t* Error,
                   const uint32_t* WaitTime);
uint32_t ZetCiRecv(ZetCiHandle Handle, void* buffer, uint32_t length, uint32_t* Error,
                   const uint32_t* WaitTime);
uint32_t ZetCiIoctlRecv(ZetCiHandle Handle, void* buffer, uint32_t length, uint32_t* Error,
                        const uint32_t* WaitTime);
uint32_t ZetCiClose(ZetCiHandle Handle);
const char* ZetCiStatusText(uint32_t status);

// The packet dump of the debug word's levels 1 and 2, and the word itself (normally read from
// ZETCITESTFLAG at the first channel creation); set directly only by the fuzzers.
void ci_dump_buffer(const void* buffer, uint32_t length);
void ci_set_debug_word(uint32_t word);

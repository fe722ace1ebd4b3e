// The management channel: its creation, the request/response exchange and its recovery.
#pragma once

#include <cstddef>
#include <cstdint>

#include "riza/zetci.h"

class Console;

inline ZetCiHandle const kNoChannel = reinterpret_cast<ZetCiHandle>(-1);
constexpr size_t kVidaPacketSize = 4096;

// The packets of the commands on one channel (vida/commands.h): shared by every command, so a
// view of the response is valid until the next command. Only the commands write them.
struct VidaPackets {
  uint8_t request[kVidaPacketSize] = {};
  // The ESX receive takes a whole packet whatever space is offered, so this holds the largest.
  // It starts zeroed: a text field read from a reply runs on past what the receive filled until
  // it meets a zero.
  uint8_t response[kVidaPacketSize] = {};
  // The length of the packet being built, set before its header is written.
  uint16_t length = 0;
  // Bytes of the last information reply. A reply that stops short of a field leaves the fill
  // bytes in its place, which would read as a version of 85.85 or a serial number of "UUUU...".
  uint16_t info_received = 0;
};

// The run's management channel: its handle, kNoChannel while none is open, the console the
// exchange shows its waiting and its failures on, its commands' packets, and what it learnt of the
// host once. The session owns it.
struct VidaChannel {
  explicit VidaChannel(Console& shown_on) : console(shown_on) {}

  Console& console;
  ZetCiHandle handle = kNoChannel;
  VidaPackets packets;
  // The channel library is set up at the first opening, not again when the channel is re-opened
  // after a reset of the processor.
  bool library_set_up = false;
  // Whether the host is VMware ESX 4.x: -1 until asked, then 0 or 1 for the rest of the run.
  int esx_host = -1;
};

// 1 on a VMware ESX 4.x host, whose driver receives differently; asked once per channel, since
// the host does not change under a running process.
int is_esx_host(VidaChannel& channel);
// Creates the channel into channel.handle, setting the library up first at the channel's first
// opening; 0 or the library's status.
int vida_open_channel(VidaChannel& channel);
// Closes the channel and forgets its handle.
void vida_close_channel(VidaChannel& channel);
int vida_transact(VidaChannel& channel, const uint8_t* request, uint16_t request_len,
                  uint8_t* reply, uint16_t* reply_len, int32_t timeout_ms);
int recreate_channel(ZetCiHandle* channel);

// Sends of one request in a single exchange when every re-creation succeeds but every send
// fails; the last failure ends the exchange with its send status.
constexpr int kMaxSendAttempts = 5;
constexpr uint8_t kResponseFill = 0x55;


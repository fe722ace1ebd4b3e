// The management command packets: building requests in the one request area, carrying them over
// the exchange and reporting a failed exchange. Nothing here allocates.
#include <cstdio>
#include <cstring>

#include "report/console.h"
#include "report/report.h"
#include "vida/channel.h"
#include "vida/commands.h"

// These views are read-only; only this file's commands write the areas.
const uint8_t* vida_request_area(const VidaChannel& channel) { return channel.packets.request; }
const uint8_t* vida_response_area(const VidaChannel& channel) { return channel.packets.response; }

namespace {

// Every request starts with an 8-byte header of four little-endian u16 words: length, 0, command,
// 0. A control request adds its subcommand at offset 8; a data request adds offset and length at 8
// and 12, with its data from 16.
constexpr uint16_t kHeaderSize = 8;
constexpr uint16_t kControlSize = 12;
constexpr uint16_t kDataHeaderSize = 16;
constexpr size_t kSerialLength = 20;

// The view skips the 8-byte response header; all kView offsets count from here.
uint8_t* view(VidaChannel& channel) { return channel.packets.response + kHeaderSize; }

// Every exchange offers 1024 bytes of reply space, and *received comes back as the count actually
// received.
int exchange(VidaChannel& channel, uint16_t* received, int32_t timeout_ms) {
  *received = kVidaReplyOffered;
  VidaPackets& p = channel.packets;
  return vida_transact(channel, p.request, p.length, p.response, received, timeout_ms);
}

int send_info(VidaChannel& channel) {
  VidaPackets& p = channel.packets;
  p.length = kHeaderSize;
  vida_set_header(p, VIDA_GET_INFO);
  p.info_received = 0;
  // A timeout of 0 falls back to the ordinary 45000 floor.
  return exchange(channel, &p.info_received, 0);
}

}  // namespace

// The header records packets.length, so callers set the length before calling this.
void vida_set_header(VidaPackets& packets, uint16_t command) {
  vida_put_u16(packets.request + 0, packets.length);
  vida_put_u16(packets.request + 2, 0);
  vida_put_u16(packets.request + 4, command);
  vida_put_u16(packets.request + 6, 0);
}

void report_channel_status(Console& console, uint32_t status) {
  char line[96];
  if (status < kCiStatusCount)
    std::snprintf(line, sizeof line, "Channel Interface call status: %s\n", ci_status_short[status]);
  else
    std::snprintf(line, sizeof line, "Channel Interface call status: Unknown status %u.\n", status);
  console.note("%s", line);
  if (console.log != nullptr) log_line(console, console.log, line);
}

const uint8_t* vida_get_info(VidaChannel& channel) {
  int status = send_info(channel);
  if (status != 0) {
    report_channel_status(channel.console, static_cast<uint32_t>(status));
    // The exchange's status is written only over a zero error code, so a processor's own error
    // stays in place. Either way, any failed exchange leaves a nonzero error code in the view.
    if (vida_errcode(view(channel)) == 0) vida_put_u32(view(channel) + kViewErrcode, static_cast<uint32_t>(status));
  }
  return view(channel);
}

int vida_probe(VidaChannel& channel) { return send_info(channel); }

int vida_get_firmware_version(VidaChannel& channel, char version[16]) {
  const uint8_t* info = vida_get_info(channel);
  uint16_t received = channel.packets.info_received;
  // The version needs 8 + 8 + 2 = 18 bytes received. For example, v = 0x0312 prints " 3.18".
  if (vida_errcode(info) != 0 || received < kHeaderSize + kViewFirmwareVersion + 2) return 1;
  uint16_t v = vida_u16(info + kViewFirmwareVersion);
  std::snprintf(version, 16, "%2d.%02d", v >> 8, v & 0xFF);
  return 0;
}

int vida_get_serial_number(VidaChannel& channel, char serial[21]) {
  const uint8_t* info = vida_get_info(channel);
  uint16_t received = channel.packets.info_received;
  // The serial number needs 8 + 26 + 20 = 54 bytes received.
  if (vida_errcode(info) != 0 || received < kHeaderSize + kViewSerialNumber + kSerialLength)
    return 1;
  // strncpy semantics on purpose: a 20-character serial fills the field with no terminator, and
  // the 21st byte of the caller's buffer ends it.
  const char* field = reinterpret_cast<const char*>(info + kViewSerialNumber);
  size_t n = strnlen(field, kSerialLength);
  std::memcpy(serial, field, n);
  std::memset(serial + n, 0, kSerialLength - n);
  serial[kSerialLength] = '\0';
  return 0;
}

const uint8_t* vida_flash_control(VidaChannel& channel, uint32_t subcommand, int32_t timeout_ms,
                                  uint16_t* rpkt_size) {
  VidaPackets& p = channel.packets;
  p.length = kControlSize;
  vida_set_header(p, VIDA_FLASH_CONTROL);
  vida_put_u32(p.request + 8, subcommand);
  uint16_t received = 0;
  // The caller's timeout passes through unchanged, so a commit still gets at least 125000 and a
  // reset a fixed 5000.
  int status = exchange(channel, &received, timeout_ms);
  if (rpkt_size != nullptr) *rpkt_size = received;
  // A processor that resets may drop the channel or go silent before it answers; that is no
  // channel failure worth a line.
  bool reset_gone = subcommand == VIDA_MPX3_RESET &&
                    (status == static_cast<int>(kCiStatusFifoEmpty) ||
                     status == static_cast<int>(kCiStatusDisconnected));
  if (status != 0 && !reset_gone) {
    report_channel_status(channel.console, static_cast<uint32_t>(status));
    // Unlike vida_get_info, this overwrites whatever error code the processor sent.
    vida_put_u32(view(channel) + kViewErrcode, static_cast<uint32_t>(status));
  }
  return view(channel);
}

const uint8_t* vida_send_image_chunk(VidaChannel& channel, const uint8_t* data, uint32_t offset,
                                     uint32_t length) {
  // Clamping to 4080 keeps 16 + 4080 within the 4096-byte request area; any bytes beyond that are
  // not sent. For example, a 4048-byte chunk makes a 4064-byte packet.
  if (length > kVidaMaxChunk) length = kVidaMaxChunk;
  VidaPackets& p = channel.packets;
  p.length = static_cast<uint16_t>(kDataHeaderSize + length);
  vida_set_header(p, VIDA_FLASH_DATA);
  vida_put_u32(p.request + 8, offset);
  vida_put_u32(p.request + 12, length);
  std::memcpy(p.request + kDataHeaderSize, data, length);
  uint16_t received = 0;
  int status = exchange(channel, &received, 0);
  // The status is only reported here. A failed exchange that received nothing leaves fill bytes in
  // the view, which read as a nonzero error code.
  if (status != 0) report_channel_status(channel.console, static_cast<uint32_t>(status));
  return view(channel);
}

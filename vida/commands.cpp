// The management command packets: building requests in the one request area, carrying them over
// the exchange and reporting a failed exchange. Nothing here allocates.
#include <cstdio>
#include <cstring>

#include "report/console.h"
#include "report/report.h"
#include "vida/channel.h"
#include "vida/commands.h"

namespace {

uint8_t vida_request[kVidaPacketSize];
// The ESX receive takes a whole packet whatever space is offered, so this holds the largest.
uint8_t vida_response[kVidaPacketSize];

}  // namespace

const uint8_t* vida_request_area() { return vida_request; }
const uint8_t* vida_response_area() { return vida_response; }

namespace {

constexpr uint16_t kHeaderSize = 8;
constexpr uint16_t kControlSize = 12;
constexpr uint16_t kDataHeaderSize = 16;
constexpr size_t kSerialLength = 20;

// The length of the packet being built, set before its header is written.
uint16_t packet_length;
// Bytes of the last information reply. A reply that stops short of a field leaves the fill bytes
// in its place, which would read as a version of 85.85 or a serial number of "UUUU...".
uint16_t info_received;

uint8_t* view() { return vida_response + kHeaderSize; }

int exchange(VidaChannel& channel, uint16_t* received, int32_t timeout_ms) {
  *received = kVidaReplyOffered;
  return vida_transact(channel, vida_request, packet_length, vida_response, received,
                       timeout_ms);
}

int send_info(VidaChannel& channel) {
  packet_length = kHeaderSize;
  vida_set_header(VIDA_GET_INFO);
  info_received = 0;
  return exchange(channel, &info_received, 0);
}

}  // namespace

void vida_set_header(uint16_t command) {
  vida_put_u16(vida_request + 0, packet_length);
  vida_put_u16(vida_request + 2, 0);
  vida_put_u16(vida_request + 4, command);
  vida_put_u16(vida_request + 6, 0);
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
    if (vida_errcode(view()) == 0) vida_put_u32(view() + kViewErrcode, static_cast<uint32_t>(status));
  }
  return view();
}

int vida_probe(VidaChannel& channel) { return send_info(channel); }

int vida_get_firmware_version(VidaChannel& channel, char version[16]) {
  const uint8_t* info = vida_get_info(channel);
  if (vida_errcode(info) != 0 || info_received < kHeaderSize + kViewFirmwareVersion + 2) return 1;
  uint16_t v = vida_u16(info + kViewFirmwareVersion);
  std::snprintf(version, 16, "%2d.%02d", v >> 8, v & 0xFF);
  return 0;
}

int vida_get_serial_number(VidaChannel& channel, char serial[21]) {
  const uint8_t* info = vida_get_info(channel);
  if (vida_errcode(info) != 0 || info_received < kHeaderSize + kViewSerialNumber + kSerialLength)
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
  packet_length = kControlSize;
  vida_set_header(VIDA_FLASH_CONTROL);
  vida_put_u32(vida_request + 8, subcommand);
  uint16_t received = 0;
  int status = exchange(channel, &received, timeout_ms);
  if (rpkt_size != nullptr) *rpkt_size = received;
  // A processor that resets may drop the channel or go silent before it answers; that is no
  // channel failure worth a line.
  bool reset_gone = subcommand == VIDA_MPX3_RESET &&
                    (status == static_cast<int>(kCiStatusFifoEmpty) ||
                     status == static_cast<int>(kCiStatusDisconnected));
  if (status != 0 && !reset_gone) {
    report_channel_status(channel.console, static_cast<uint32_t>(status));
    vida_put_u32(view() + kViewErrcode, static_cast<uint32_t>(status));
  }
  return view();
}

const uint8_t* vida_send_image_chunk(VidaChannel& channel, const uint8_t* data, uint32_t offset,
                                     uint32_t length) {
  if (length > kVidaMaxChunk) length = kVidaMaxChunk;
  packet_length = static_cast<uint16_t>(kDataHeaderSize + length);
  vida_set_header(VIDA_FLASH_DATA);
  vida_put_u32(vida_request + 8, offset);
  vida_put_u32(vida_request + 12, length);
  std::memcpy(vida_request + kDataHeaderSize, data, length);
  uint16_t received = 0;
  int status = exchange(channel, &received, 0);
  if (status != 0) report_channel_status(channel.console, static_cast<uint32_t>(status));
  return view();
}

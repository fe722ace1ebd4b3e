// The management commands: their packets in the two shared areas, and the commands the session
// and the upload use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vida/channel.h"

class Console;

constexpr uint16_t VIDA_GET_INFO = 0x0002;
constexpr uint16_t VIDA_FLASH_CONTROL = 0x0050;
constexpr uint16_t VIDA_FLASH_DATA = 0x0052;
// VIDA_FLASH_CONTROL subcommands.
constexpr uint32_t VIDA_MPX3_RESET = 3;
constexpr uint32_t VIDA_MPX3_FLASH_START = 5;
constexpr uint32_t VIDA_MPX3_FLASH_END = 6;
constexpr uint32_t VIDA_MPX3_FLASH_COMMIT = 7;
constexpr uint32_t VIDA_MPX3_FLASH_STATUS = 8;

constexpr uint16_t kVidaReplyOffered = 1024;
constexpr uint32_t kVidaMaxChunk = 4080;   // 16-byte header + data fits the request area
constexpr uint32_t kFlashChunkSize = 4048;  // what the upload sends per chunk

// Offsets in the response view (the response from its byte 8 on).
constexpr size_t kViewErrcode = 0;
constexpr size_t kViewFirmwareVersion = 8;   // u16, major in the high byte
constexpr size_t kViewSerialNumber = 26;     // 20 bytes
constexpr size_t kViewStartText1 = 8;        // FLASH_START: 20-byte texts
constexpr size_t kViewStartText2 = 28;
constexpr size_t kViewStartVersion = 48;
constexpr size_t kViewFlashState = 178;      // FLASH_STATUS: u8 each
constexpr size_t kViewFlashStage = 179;
constexpr size_t kViewFlashPercent = 180;
constexpr uint16_t kStatusUsableSize = 189;  // received bytes that carry the three above

// The two packet areas of the channel's commands; a view is valid until the next command.
const uint8_t* vida_request_area(const VidaChannel& channel);
const uint8_t* vida_response_area(const VidaChannel& channel);

void vida_set_header(VidaPackets& packets, uint16_t command);
const uint8_t* vida_get_info(VidaChannel& channel);
const uint8_t* vida_flash_control(VidaChannel& channel, uint32_t subcommand, int32_t timeout_ms,
                                  uint16_t* rpkt_size);
const uint8_t* vida_send_image_chunk(VidaChannel& channel, const uint8_t* data, uint32_t offset,
                                     uint32_t length);
// The status line of a failed exchange, on the console and in its log.
void report_channel_status(Console& console, uint32_t status);

inline uint32_t vida_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint16_t vida_u16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline void vida_put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void vida_put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t vida_errcode(const uint8_t* view) { return vida_u32(view + kViewErrcode); }

int vida_probe(VidaChannel& channel);
int vida_get_firmware_version(VidaChannel& channel, char version[16]);
int vida_get_serial_number(VidaChannel& channel, char serial[21]);

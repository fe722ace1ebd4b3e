// The management replies: any length (shorter than the fields read included) and any content,
// through the version and serial reads, the flash start texts, the chunk answers, the commit
// and the progress polls. The exchange below the command layer is replaced by one that serves
// the input as a series of replies, each [status byte][length, 2 bytes][bytes]; once the input
// is used up every exchange finds no reply, as a silent processor would.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "report/console.h"
#include "vida/channel.h"
#include "vida/commands.h"
#include "vida/upload.h"

namespace {

const uint8_t* input;
size_t input_left;

uint8_t take_byte() {
  if (input_left == 0) return 0;
  --input_left;
  return *input++;
}

uint8_t image_bytes[3 * kFlashChunkSize + 100];
ImageCheck image_check;

// Bytes the last information reply carried, response header included.
size_t info_length;

}  // namespace

// ---- the exchange, as the channel layer offers it ----
int is_esx_host(Console&) { return 0; }
int vida_open_channel(VidaChannel& channel) {
  channel.handle = nullptr;
  return 0;
}
void vida_close_channel(VidaChannel& channel) { channel.handle = kNoChannel; }
int recreate_channel(ZetCiHandle*) { return 0; }

int vida_transact(VidaChannel&, const uint8_t* request, uint16_t request_len, uint8_t* reply,
                  uint16_t* reply_len, int32_t) {
  if (request_len == 0) return 0;
  std::memset(reply, kResponseFill, *reply_len);
  const bool info = vida_u16(request + 4) == VIDA_GET_INFO;
  if (info) info_length = 0;
  if (input_left < 3) {
    input_left = 0;
    *reply_len = 0;
    return 21;  // nothing came back in time
  }
  uint8_t s = take_byte();
  int status = s < 200 ? 0 : s - 200;
  size_t length = take_byte();
  length |= static_cast<size_t>(take_byte()) << 8;
  // The receive copies at most what was offered and says how much it copied.
  if (length > *reply_len) length = *reply_len;
  if (length > input_left) length = input_left;
  std::memcpy(reply, input, length);
  input += length;
  input_left -= length;
  *reply_len = static_cast<uint16_t>(length);
  if (info) info_length = length;
  return status;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (size_t i = 0; i < sizeof image_bytes; ++i) image_bytes[i] = static_cast<uint8_t>(i * 7);
  Sha256 digest;
  digest.update(image_bytes, sizeof image_bytes);
  image_check = {static_cast<long>(sizeof image_bytes), digest.finish()};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Console console;
  console.silent = (data[0] & 1) != 0;
  VidaChannel channel{console};
  input = data + 1;
  input_left = size - 1;

  char version[16];
  char serial[21];
  std::memset(serial, 0x7F, sizeof serial);
  // A field is only taken from a reply that reached the end of it: short of that, the bytes in
  // its place are the fill, not the processor's answer.
  if (vida_get_firmware_version(channel, version) == 0 &&
      (std::memchr(version, 0, sizeof version) == nullptr || info_length < 8 + kViewFirmwareVersion + 2))
    std::abort();
  if (vida_get_serial_number(channel, serial) == 0 &&
      (std::memchr(serial, 0, sizeof serial) == nullptr || info_length < 8 + kViewSerialNumber + 20))
    std::abort();

  FILE* image = fmemopen(image_bytes, sizeof image_bytes, "rb");
  if (image == nullptr) std::abort();
  int rc = flash_firmware(channel, image, image_check);
  if (rc < 0 || rc > 37) std::abort();
  std::fclose(image);
  return 0;
}

// The direct road's entry: bring the device up, erase and program the image into the SPI part,
// release the device (which wakes the IOP on the new firmware); or, for a reset-only run, just
// bring it up and release it.
#include <cstdio>
#include <cstring>

#include "direct/direct.h"
#include "direct/engine.h"
#include "platform/pci.h"
#include "report/report.h"
#include "session/options.h"
#include "session/probes.h"

namespace {

// One page is staged at a time; nothing else of the image is held in memory.
uint8_t page_buffer[0x20000];

constexpr uint32_t kKeptTop = 0x10000;
constexpr char kImageReadError[] = "IMAGE READ ERROR";

void say(const char* text) {
  if (run_options.silent != 0) return;
  std::fputs(text, stdout);
  std::fflush(stdout);
}

int fail(int code, const char* detail) {
  std::snprintf(error_detail, sizeof error_detail, "%s", detail);
  report_error(code);
  return code;
}

// The top 64 KiB (boot data the image does not carry) stay as they are unless the image
// reaches into them.
int erase_pass(const flash_part* part, uint32_t remaining) {
  uint32_t erase_limit = remaining <= part->size - kKeptTop ? part->size - kKeptTop : part->size;
  int status = 0;
  for (uint32_t i = 0; i < erase_limit / part->block_size; ++i) {
    uint32_t offset = i * part->block_size;
    if (run_options.silent == 0) {
      std::printf("Erasing block at 0x%08lx\r", static_cast<unsigned long>(offset));
      std::fflush(stdout);
    }
    status = part->erase(part, offset);
    if (status != 0) break;
  }
  std::printf("\n");
  return status;
}

int program_pass(const flash_part* part, FILE* image, uint32_t remaining) {
  uint32_t page = part->page_size;
  for (uint32_t offset = 0; remaining != 0; offset += page) {
    size_t got = std::fread(page_buffer, 1, page, image);
    // The length was measured before erasing; a page that cannot be read now (an I/O error, or
    // a file cut short meanwhile) leaves the flash without the rest of the image.
    if (got == 0 || std::ferror(image) != 0) return fail(25, kImageReadError);
    if (got < page) std::memset(page_buffer + got, 0xFF, page - got);
    if (run_options.silent == 0) std::printf("Programming offset %08lx...", static_cast<unsigned long>(offset));
    int status = part->program(part, offset, page_buffer, page);
    if (run_options.silent == 0) {
      if (status == 0) std::printf("ok (%d)\r", status);
      else std::printf("failed (%d)\n", status);
      std::fflush(stdout);
    }
    if (status != 0) return fail(25, flash_error_name(static_cast<unsigned>(status)));
    if (page >= remaining) break;
    remaining -= page;
  }
  return 0;
}

int flash_image(const flash_part* part, FILE* image) {
  long length = -1;
  if (std::fseek(image, 0, SEEK_END) == 0) length = std::ftell(image);
  if (length < 0 || std::fseek(image, 0, SEEK_SET) != 0) return fail(25, kImageReadError);
  if (run_options.silent == 0) {
    std::printf("Firmware image is 0x%lx bytes\n", length);
    std::fflush(stdout);
  }
  ignore_interrupt_signals();
  say("Start programming flash part...\n");
  say("******** DO NOT INTERRUPT! ********\n");
  uint32_t remaining = static_cast<unsigned long>(length) < part->size
                           ? static_cast<uint32_t>(length) : part->size;
  int result = 0;
  int status = erase_pass(part, remaining);
  if (status != 0) result = fail(25, flash_error_name(static_cast<unsigned>(status)));
  else result = program_pass(part, image, remaining);
  say("\n");
  return result;
}

}  // namespace

int direct_program(FILE* image) {
  pciutils_init();
  if (flash_setup() == 0) return fail(4, "");
  int result = 0;
  if (run_options.reset_only == 0) {
    const flash_part* part = flash_identify();
    if (part == nullptr) {
      fail(24, "");
      flash_cleanup();
      return 24;
    }
    if (run_options.silent == 0) {
      std::printf("Flash part is '%s'\n", part->name);
      std::fflush(stdout);
    }
    result = flash_image(part, image);
  }
  flash_cleanup();
  return result;
}

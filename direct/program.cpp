// The direct road's entry: bring the device up, erase and program the image into the SPI part,
// release the device (which wakes the IOP on the new firmware); or, for a reset-only run, just
// bring it up and release it.
#include <cstdio>
#include <cstring>

#include "direct/direct.h"
#include "direct/engine.h"
#include "platform/pci.h"
#include "report/console.h"
#include "report/report.h"
#include "signals/signals.h"

namespace {

// One page is staged at a time; nothing else of the image is held in memory.
uint8_t page_buffer[0x20000];

constexpr uint32_t kKeptTop = 0x10000;
constexpr char kImageReadError[] = "IMAGE READ ERROR";

int fail(Report& report, int code, const char* detail) {
  report.detail.set(detail);
  report_error(report, code);
  return code;
}

// What the run found each block already holding, from the erase pass for the program pass. A
// part with more blocks than this has its further blocks erased and programmed unconditionally.
constexpr uint32_t kMaxBlocks = 512;
struct BlockState {
  bool unchanged;   // held its end state: neither erased nor programmed
  uint64_t digest;  // of the image bytes it was compared with
};
BlockState blocks[kMaxBlocks];

constexpr uint64_t kDigestStart = 0xCBF29CE484222325ull;

uint64_t digest_of(uint64_t digest, const uint8_t* bytes, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) digest = (digest ^ bytes[i]) * 0x100000001B3ull;
  return digest;
}

bool all_erased(const uint8_t* bytes, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i)
    if (bytes[i] != 0xFF) return false;
  return true;
}

// One page of the image into page_buffer, padded with 0xFF; false when nothing could be read.
bool read_page(FILE* image, uint32_t page) {
  size_t got = std::fread(page_buffer, 1, page, image);
  if (got == 0 || std::ferror(image) != 0) return false;
  if (got < page) std::memset(page_buffer + got, 0xFF, page - got);
  return true;
}

constexpr int kBlockDiffers = 0;
constexpr int kBlockUnchanged = 1;
constexpr int kBlockUnreadable = -1;

// Compares the block at `offset` with what the run leaves in it: the image where it reaches,
// 0xFF elsewhere. An image that cannot be read here counts as a difference; the program pass
// meets the same trouble and reports it.
int compare_block(const flash_part* part, FILE* image, uint32_t offset, uint32_t remaining,
                  BlockState* state) {
  state->unchanged = false;
  state->digest = kDigestStart;
  uint32_t page = part->page_size;
  // The read commands cover whole 64-byte pieces only; a page they cannot cover whole is never
  // taken as already written.
  if (page == 0 || page % kSpiDataSize != 0) return kBlockDiffers;
  if (flash_wait_ready(part, kEraseWaitMs) != 0) return kBlockUnreadable;
  if (offset < remaining && std::fseek(image, static_cast<long>(offset), SEEK_SET) != 0)
    return kBlockDiffers;
  for (uint32_t at = offset; at < offset + part->block_size; at += page) {
    if (at < remaining) {
      if (!read_page(image, page)) return kBlockDiffers;
      state->digest = digest_of(state->digest, page_buffer, page);
    } else {
      std::memset(page_buffer, 0xFF, page);
    }
    int differs = flash_compare(at, page_buffer, page);
    if (differs < 0) return kBlockUnreadable;
    if (differs != 0) return kBlockDiffers;
  }
  state->unchanged = true;
  return kBlockUnchanged;
}

// The top 64 KiB (boot data the image does not carry) stay as they are unless the image reaches
// into them. A block that already holds what the run would leave in it is not erased, so a
// repair re-flash costs reads instead of erases; its line is printed all the same.
int erase_pass(Console& console, const flash_part* part, FILE* image, uint32_t remaining) {
  uint32_t erase_limit = remaining <= part->size - kKeptTop ? part->size - kKeptTop : part->size;
  int status = 0;
  for (uint32_t i = 0; i < erase_limit / part->block_size; ++i) {
    uint32_t offset = i * part->block_size;
    console.say("Erasing block at 0x%08lx\r", static_cast<unsigned long>(offset));
    int found = kBlockDiffers;
    if (i < kMaxBlocks) found = compare_block(part, image, offset, remaining, &blocks[i]);
    // A part that cannot be read cannot be erased either.
    if (found == kBlockUnreadable) status = kEraseTimeout;
    else if (found == kBlockDiffers) status = part->erase(part, offset);
    if (status != 0) break;
  }
  console.print("\n");
  return status;
}

// Pages of an unchanged block are only read from the image, and the block's digest proves the
// image still says what the part was compared with. A page of 0xFF in an erased block needs no
// program, only the read-back that proves the erase took.
int program_pass(Report& report, const flash_part* part, FILE* image, uint32_t remaining) {
  uint32_t page = part->page_size;
  uint64_t digest = kDigestStart;
  for (uint32_t offset = 0; remaining != 0; offset += page) {
    // The length was measured before erasing; a page that cannot be read now (an I/O error, or
    // a file cut short or rewritten meanwhile) leaves the flash without the rest of the image.
    if (!read_page(image, page)) return fail(report, kErrorFlash, kImageReadError);
    uint32_t block = offset / part->block_size;
    bool unchanged = block < kMaxBlocks && blocks[block].unchanged;
    if (unchanged) {
      if (offset % part->block_size == 0) digest = kDigestStart;
      digest = digest_of(digest, page_buffer, page);
      bool last = page >= remaining || (offset + page) % part->block_size == 0;
      if (last && digest != blocks[block].digest) return fail(report, kErrorFlash, kImageReadError);
    }
    report.console.note("Programming offset %08lx...", static_cast<unsigned long>(offset));
    int status = 0;
    if (!unchanged) {
      status = all_erased(page_buffer, page) ? flash_verify_page(offset, page_buffer, page)
                                             : part->program(part, offset, page_buffer, page);
    }
    if (status == 0) report.console.say("ok (%d)\r", status);
    else report.console.say("failed (%d)\n", status);
    if (status != 0) return fail(report, kErrorFlash, flash_error_name(static_cast<unsigned>(status)));
    if (page >= remaining) break;
    remaining -= page;
  }
  return 0;
}

int flash_image(Report& report, const flash_part* part, FILE* image) {
  long length = -1;
  if (std::fseek(image, 0, SEEK_END) == 0) length = std::ftell(image);
  if (length < 0 || std::fseek(image, 0, SEEK_SET) != 0) return fail(report, kErrorFlash, kImageReadError);
  report.console.say("Firmware image is 0x%lx bytes\n", length);
  ignore_interrupt_signals();
  report.console.say("Start programming flash part...\n");
  report.console.say("******** DO NOT INTERRUPT! ********\n");
  uint32_t remaining = static_cast<unsigned long>(length) < part->size
                           ? static_cast<uint32_t>(length) : part->size;
  int result = 0;
  int status = erase_pass(report.console, part, image, remaining);
  if (status != 0) {
    result = fail(report, kErrorFlash, flash_error_name(static_cast<unsigned>(status)));
  } else {
    // The comparison read the image; the program pass reads it again from its beginning.
    std::clearerr(image);
    if (std::fseek(image, 0, SEEK_SET) != 0) result = fail(report, kErrorFlash, kImageReadError);
    else result = program_pass(report, part, image, remaining);
  }
  report.console.say("\n");
  return result;
}

}  // namespace

int direct_program(Report& report, PciLookup& pci, FILE* image, const DirectRequest& request) {
  direct_attach_console(report.console);
  pciutils_init(pci);
  if (flash_setup(pci, request.no_reset) == 0) return fail(report, kErrorNoDevice, "");
  int result = 0;
  if (!request.reset_only) {
    const flash_part* part = flash_identify();
    if (part == nullptr) {
      fail(report, kErrorFlashPart, "");
      flash_cleanup();
      return kErrorFlashPart;
    }
    report.console.say("Flash part is '%s'\n", part->name);
    result = flash_image(report, part, image);
  }
  flash_cleanup();
  return result;
}

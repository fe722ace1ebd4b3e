// The direct road's entry: bring the device up, erase and program the image into the SPI part,
// release the device (which wakes the IOP on the new firmware); or, for a reset-only run, just
// bring it up and release it.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "direct/direct.h"
#include "direct/engine.h"
#include "platform/pci.h"
#include "report/console.h"
#include "report/report.h"
#include "signals/signals.h"

namespace {

constexpr uint32_t kKeptTop = 0x10000;
constexpr char kImageReadError[] = "IMAGE READ ERROR";

int fail(Report& report, int code, const char* detail) {
  report.detail.set(detail);
  report_error(report, code);
  return code;
}

// The image as the passes read it: `programmed` bytes of it go to the part (the image cut to the
// part's size), the rest of the erase range stays 0xFF. One piece of it is held at a time, in
// the engine's piece buffer; nothing else of it is in memory.
struct ImageSource {
  const DirectImage* image;
  uint32_t programmed;
  std::vector<uint8_t>& piece;
  long loaded = -1;  // the piece in `piece`
};

// Piece `index` into the piece buffer, 0xFF past the bytes programmed; false when its bytes cannot
// be read or are not the ones the run checked.
bool load_piece(ImageSource& source, uint32_t index) {
  if (source.loaded == static_cast<long>(index)) return true;
  source.loaded = -1;
  const unsigned long start = static_cast<unsigned long>(index) * kImagePiece;
  const unsigned long kept = std::min<unsigned long>(source.programmed, start + kImagePiece);
  size_t got = 0;
  if (start < kept) {
    const DirectImage& image = *source.image;
    const unsigned long length = static_cast<unsigned long>(image.length);
    const size_t want = std::min<unsigned long>(length, start + kImagePiece) - start;
    if (index >= image.pieces.size()) return false;
    if (std::fseek(image.file, static_cast<long>(start), SEEK_SET) != 0) return false;
    got = std::fread(source.piece.data(), 1, want, image.file);
    std::clearerr(image.file);
    if (got != want) return false;
    Sha256 digest;
    digest.update(source.piece.data(), got);
    if (digest.finish() != image.pieces[index]) return false;
    got = kept - start;
  }
  std::memset(source.piece.data() + got, 0xFF, kImagePiece - got);
  source.loaded = index;
  return true;
}

// The page at `offset`, or nullptr when its piece cannot be used.
const uint8_t* page_at(ImageSource& source, uint32_t offset) {
  if (!load_piece(source, offset / kImagePiece)) return nullptr;
  return source.piece.data() + offset % kImagePiece;
}

// Every piece the part takes, read and proved to be as checked, before anything is erased. Fails
// too when the pieces' digests do not reach as far as the part takes the image, or a page would
// straddle two pieces.
bool image_as_checked(ImageSource& source, uint32_t page) {
  if (page == 0 || kImagePiece % page != 0) return false;
  if (source.programmed > source.image->pieces.size() * kImagePiece) return false;
  for (uint32_t index = 0; static_cast<unsigned long>(index) * kImagePiece < source.programmed; ++index)
    if (!load_piece(source, index)) return false;
  return true;
}

bool all_erased(const uint8_t* bytes, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i)
    if (bytes[i] != 0xFF) return false;
  return true;
}

constexpr int kBlockDiffers = 0;
constexpr int kBlockUnchanged = 1;
constexpr int kBlockUnreadable = -1;
constexpr int kBlockImageChanged = -2;

// Compares the block at `offset` with what the run leaves in it: the image where it reaches,
// 0xFF elsewhere.
int compare_block(DirectEngine& engine, const flash_part& part, ImageSource& source, uint32_t offset) {
  uint32_t page = part.page_size;
  // The read commands cover whole 64-byte pieces only; a page they cannot cover whole is never
  // taken as already written.
  if (page % kSpiDataSize != 0) return kBlockDiffers;
  if (flash_wait_ready(engine, kEraseWaitMs) != 0) return kBlockUnreadable;
  for (uint32_t at = offset; at < offset + part.block_size; at += page) {
    const uint8_t* expected = page_at(source, at);
    if (expected == nullptr) return kBlockImageChanged;
    int differs = flash_compare(engine, at, expected, page);
    if (differs < 0) return kBlockUnreadable;
    if (differs != 0) return kBlockDiffers;
  }
  return kBlockUnchanged;
}

// An erase pass stopped by an image that no longer reads as checked, besides the erase statuses.
constexpr int kImageChanged = -1;

// The top 64 KiB (boot data the image does not carry) stay as they are unless the image reaches
// into them. A block that already holds what the run would leave in it is not erased, so a
// repair re-flash costs reads instead of erases; its line is printed all the same.
int erase_pass(DirectEngine& engine, const flash_part& part, ImageSource& source) {
  const uint32_t remaining = source.programmed;
  uint32_t erase_limit = remaining <= part.size - kKeptTop ? part.size - kKeptTop : part.size;
  int status = 0;
  for (uint32_t i = 0; i < erase_limit / part.block_size; ++i) {
    uint32_t offset = i * part.block_size;
    engine.console.say("Erasing block at 0x%08lx\r", static_cast<unsigned long>(offset));
    int found = compare_block(engine, part, source, offset);
    engine.unchanged_blocks[i] = found == kBlockUnchanged;
    // A part that cannot be read cannot be erased either.
    if (found == kBlockUnreadable) status = kEraseTimeout;
    else if (found == kBlockImageChanged) status = kImageChanged;
    else if (found == kBlockDiffers) status = flash_erase_block(engine, part, offset);
    if (status != 0) break;
  }
  engine.console.print("\n");
  return status;
}

// An unchanged block needs neither its pages nor a program. A page of 0xFF in an erased block
// needs no program, only the read-back that proves the erase took.
int program_pass(DirectEngine& engine, Report& report, const flash_part& part, ImageSource& source) {
  uint32_t page = part.page_size;
  uint32_t remaining = source.programmed;
  for (uint32_t offset = 0; remaining != 0; offset += page) {
    uint32_t block = offset / part.block_size;
    bool unchanged = block < engine.unchanged_blocks.size() && engine.unchanged_blocks[block];
    const uint8_t* bytes = unchanged ? nullptr : page_at(source, offset);
    // The file changed after every piece was proved: the rest of the image is not written.
    if (!unchanged && bytes == nullptr) return fail(report, kErrorFlash, kImageReadError);
    engine.console.note("Programming offset %08lx...", static_cast<unsigned long>(offset));
    int status = 0;
    if (!unchanged) {
      status = all_erased(bytes, page) ? flash_verify_page(engine, offset, bytes, page)
                                       : flash_program_page(engine, part, offset, bytes, page);
    }
    if (status == 0) engine.console.say("ok (%d)\r", status);
    else engine.console.say("failed (%d)\n", status);
    if (status != 0) return fail(report, kErrorFlash, flash_error_name(static_cast<unsigned>(status)));
    if (page >= remaining) break;
    remaining -= page;
  }
  return 0;
}

int flash_image(DirectEngine& engine, Report& report, const flash_part& part, const DirectImage& image) {
  if (image.file == nullptr || image.length < 0) return fail(report, kErrorFlash, kImageReadError);
  engine.console.say("Firmware image is 0x%lx bytes\n", image.length);
  engine.piece.assign(kImagePiece, 0xFF);
  engine.unchanged_blocks.assign(part.size / part.block_size, false);
  ImageSource source{&image, static_cast<unsigned long>(image.length) < part.size
                                 ? static_cast<uint32_t>(image.length) : part.size, engine.piece};
  if (!image_as_checked(source, part.page_size)) return fail(report, kErrorFlash, kImageReadError);
  ignore_interrupt_signals();
  engine.console.say("Start programming flash part...\n");
  engine.console.say("******** DO NOT INTERRUPT! ********\n");
  int result = 0;
  int status = erase_pass(engine, part, source);
  if (status == kImageChanged) result = fail(report, kErrorFlash, kImageReadError);
  else if (status != 0) result = fail(report, kErrorFlash, flash_error_name(static_cast<unsigned>(status)));
  else result = program_pass(engine, report, part, source);
  engine.console.say("\n");
  return result;
}

}  // namespace

int direct_program(DirectEngine& engine, Report& report, const DirectImage& image, const DirectRequest& request) {
  pciutils_init(engine.pci);
  if (flash_setup(engine, request.no_reset) == 0) return fail(report, kErrorNoDevice, "");
  int result = 0;
  if (!request.reset_only) {
    const flash_part* part = flash_identify(engine);
    if (part == nullptr) {
      fail(report, kErrorFlashPart, "");
      flash_cleanup(engine);
      return kErrorFlashPart;
    }
    engine.console.say("Flash part is '%s'\n", part->name);
    result = flash_image(engine, report, *part, image);
  }
  flash_cleanup(engine);
  return result;
}

int direct_program(Report& report, PciLookup& pci, const DirectImage& image, const DirectRequest& request) {
  DirectEngine engine(report.console, pci);
  return direct_program(engine, report, image, request);
}

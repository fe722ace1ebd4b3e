// The firmware upload: flash session, image chunks, commit, progress, end and reset.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/os.h"
#include "report/console.h"
#include "report/report.h"
#include "report/spinners.h"
#include "signals/signals.h"
#include "vida/channel.h"
#include "vida/commands.h"
#include "vida/upload.h"

namespace {

constexpr int kErrImage = kErrorImageOpen;
constexpr int kErrStart = kErrorFlashStart;
constexpr int kErrCommit = kErrorCommit;
constexpr int kErrFlash = kErrorFlashDoNotReset;
constexpr int kErrReset = kErrorReset;
constexpr int kMaxFailedPolls = 11;
constexpr int kErrProgress = kErrorFlashDoNotReset;  // the processor stopped part-way: it must not be reset now
// How long the processor may report the same stage and percent before it counts as stopped. A
// healthy processor moves its percent at least once a second or two, and the longest single
// piece of work it is ever granted is the commit's 125 seconds; five minutes without a change is
// more than twice that, so only a processor that has stopped working gets there.
constexpr time_t kProgressStallSeconds = 300;
// The whole of validation and programming: two hours, many times what a whole flash part takes to
// program, for a processor whose figures keep changing without ever reaching the end (a stage
// going back and forth).
constexpr time_t kProgressLimitSeconds = 7200;
constexpr uint32_t kChunkAccepted = 0xFFFFFFFFu;  // the processor's "accepted" besides 0

struct Failure {
  int step;
  int detail;
  int result;
};

// Copies a NUL-terminated text of a fixed-size reply field without reading past the field.
void field_text(char* out, const uint8_t* field, size_t width) {
  size_t n = strnlen(reinterpret_cast<const char*>(field), width);
  std::memcpy(out, field, n);
  out[n] = '\0';
}

void show_current_firmware(Console& console, const uint8_t* reply) {
  char version[kVidaPacketSize];
  char text1[21];
  char text2[21];
  // The version text runs to the end of what a reply can hold.
  field_text(version, reply + kViewStartVersion, kVidaPacketSize - 8 - kViewStartVersion);
  field_text(text1, reply + kViewStartText1, 20);
  field_text(text2, reply + kViewStartText2, 20);
  console.note("Current firmware is %s (%s %s)\n", version, text1, text2);
}

// Sends the image in order; false with *failure set when the processor refuses a chunk, or when
// what was sent is not the image as it was checked.
bool upload_image(VidaChannel& channel, FILE* image, const ImageCheck& checked, Failure* failure) {
  // The image passes through this one area; it is never loaded whole.
  uint8_t chunk[kFlashChunkSize];
  Console& console = channel.console;
  const long size = checked.length;
  Sha256 sent;
  uint32_t offset = 0;
  std::clearerr(image);
  bool readable = std::fseek(image, 0, SEEK_SET) == 0;
  while (readable && !std::feof(image)) {
    size_t n = std::fread(chunk, 1, sizeof chunk, image);
    if (n == 0) break;
    // Bytes past the length checked are never sent.
    if (uint64_t{offset} + n > static_cast<uint64_t>(size)) {
      readable = false;
      break;
    }
    sent.update(chunk, n);
    uint32_t err = vida_errcode(vida_send_image_chunk(channel, chunk, offset, static_cast<uint32_t>(n)));
    if (err != 0 && err != kChunkAccepted) {
      *failure = {2, static_cast<int>(err), kErrStart};
      return false;
    }
    offset += static_cast<uint32_t>(n);
    // In 64 bits: offset × 100 leaves 32 bits for images above about 41 MiB.
    uint64_t percent = size > 0 ? uint64_t{offset} * 100u / static_cast<uint64_t>(size) : 100u;
    console.say("  %3d percent of firmware sent.\r", static_cast<int>(percent));
  }
  // An image that could not be read to its end, or that changed since it was checked, must never
  // be committed: the processor would be left to find out, and a truncated image that happens to
  // pass its checks bricks it. Ending the flash session before the commit leaves its firmware.
  if (!readable || std::ferror(image) || static_cast<long>(offset) != size || sent.finish() != checked.digest) {
    *failure = {2, 0, kErrImage};
    return false;
  }
  return true;
}

// Seconds on a clock that setting the calendar clock does not move.
time_t monotonic_seconds() {
  struct timespec ts {};
  os::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

// Tells the console and the log that the processor stopped making progress.
void report_stall(Console& console, unsigned stage, unsigned percent, time_t still, time_t total) {
  char line[160];
  if (still >= kProgressStallSeconds)
    std::snprintf(line, sizeof line,
                  "\nFlashing progress stopped at stage %u, %u percent, for %ld seconds, aborting...",
                  stage, percent, static_cast<long>(still));
  else
    std::snprintf(line, sizeof line, "\nFlashing did not complete within %ld seconds, aborting...",
                  static_cast<long>(total));
  console.say("%s\n", line);
  if (console.log != nullptr) log_line(console, console.log, line);
}

// Follows the processor until it reports completion or failure; false with *failure set.
bool follow_progress(VidaChannel& channel, Failure* failure) {
  Console& console = channel.console;
  int failed_polls = 0;
  unsigned spin = 0;
  char line[128];
  const time_t started = monotonic_seconds();
  // How long the processor has answered with the same stage and percent. Only answered polls
  // count: a processor that does not answer at all is the failed polls' to bound, and the wait for
  // an answer that never came is no sign of work that stands still.
  time_t still = 0;
  time_t last_answer = -1;  // when the last usable reply came; -1 when the last poll had none
  int last_stage = -1;
  int last_percent = -1;
  for (;;) {
    uint16_t rpkt_size = 0;
    const uint8_t* reply = vida_flash_control(channel, VIDA_MPX3_FLASH_STATUS, 0, &rpkt_size);
    uint32_t err = vida_errcode(reply);
    unsigned state = reply[kViewFlashState];
    unsigned stage = reply[kViewFlashStage];
    unsigned percent = reply[kViewFlashPercent];
    console.debug("\nVIDA_8050 VIDA_MPX3_FLASH_STATUS errcode=%d. rpkt_size=%u, flash_stage=%u, "
                    "flash_state=%u\n",
                    static_cast<int>(err), rpkt_size, stage, state);
    bool failed = false;
    line[0] = '\0';
    if (err == 0 && rpkt_size >= kStatusUsableSize) {
      failed_polls = 0;
      const time_t answered = monotonic_seconds();
      if (static_cast<int>(stage) != last_stage || static_cast<int>(percent) != last_percent) {
        last_stage = static_cast<int>(stage);
        last_percent = static_cast<int>(percent);
        still = 0;
      } else if (last_answer >= 0) {
        still += answered - last_answer;
      }
      last_answer = answered;
      switch (stage) {
        case 1:
          std::snprintf(line, sizeof line, "Receiving firmware image... %3u percent received. %c  \r",
                        percent, kChannelSpinner[spin++ % kSpinnerMarks]);
          break;
        case 2:
          std::snprintf(line, sizeof line, "Validating firmware image... %3u percent completed. %c \r",
                        percent, kChannelSpinner[spin++ % kSpinnerMarks]);
          break;
        case 3:
          std::snprintf(line, sizeof line, "Flashing is underway... %3u percent programmed. %c     \r",
                        percent, kChannelSpinner[spin++ % kSpinnerMarks]);
          break;
        case 4:
          std::snprintf(line, sizeof line, "Flashing completed.                                   \r");
          break;
        case 5:
          std::snprintf(line, sizeof line, "Flashing failed!                                      \r");
          *failure = {6, 5, kErrFlash};
          failed = true;
          break;
        default:
          break;
      }
    } else {
      last_answer = -1;
      if (++failed_polls == kMaxFailedPolls) {
        if (console.log != nullptr)
          log_line(console, console.log, "\nFailed to retrieve flashing progress, aborting...  \r");
        *failure = {7, static_cast<int>(err), kErrStart};
        return false;
      }
      std::snprintf(line, sizeof line, "\nFailed to retrieve flashing progress, retrying...  \r");
      if (console.log != nullptr) log_line(console, console.log, line);
      stage = 0;
      percent = 0;
    }
    console.say("%s", line);
    if (percent > 99 || stage == 4 || stage == 5) {
      if (line[0] != '\0') console.say("\n");
      console.flush_unless_silent();
      return !failed;
    }
    const time_t now = monotonic_seconds();
    if (still >= kProgressStallSeconds || now - started >= kProgressLimitSeconds) {
      if (line[0] != '\0') console.say("\n");
      report_stall(console, static_cast<unsigned>(last_stage < 0 ? 0 : last_stage),
                   static_cast<unsigned>(last_percent < 0 ? 0 : last_percent), still, now - started);
      *failure = {8, last_stage < 0 ? 0 : last_stage, kErrProgress};
      return false;
    }
    os::sleep(1);
  }
}

// Commits the image; false with *failure set when the processor refuses.
bool commit_image(VidaChannel& channel, Failure* failure) {
  Console& console = channel.console;
  time_t before = os::time(nullptr);
  uint32_t err = vida_errcode(vida_flash_control(channel, VIDA_MPX3_FLASH_COMMIT, 0, nullptr));
  time_t after = os::time(nullptr);
  console.debug("======== VIDA_MPX3_FLASH_COMMIT takes %lu seconds.\n",
                static_cast<unsigned long>(after - before));
  if (err == 0) return true;
  console.print("ERROR: received errcode %d\n", static_cast<int>(err));
  *failure = {5, static_cast<int>(err), kErrCommit};
  return false;
}

}  // namespace

int flash_firmware(VidaChannel& channel, FILE* image, const ImageCheck& checked) {
  Console& console = channel.console;
  Failure failure{0, 0, 0};
  bool session_open = false;
  bool ok = false;

  const uint8_t* reply = vida_flash_control(channel, VIDA_MPX3_FLASH_START, 0, nullptr);
  uint32_t err = vida_errcode(reply);
  if (err != 0) {
    failure = {1, static_cast<int>(err), kErrStart};
  } else {
    session_open = true;
    show_current_firmware(console, reply);
    const unsigned long size = static_cast<unsigned long>(checked.length);
    console.note("Firmware image is 0x%lx(%lu) bytes\n", size, size);
    if (upload_image(channel, image, checked, &failure)) {
      // From here on a half-written flash part is the price of an interruption.
      ignore_interrupt_signals();
      console.say("Committing to flash part...        \n");
      console.say("******** DO NOT INTERRUPT! ********\n");
      ok = commit_image(channel, &failure) && follow_progress(channel, &failure);
    }
  }

  if (session_open) vida_flash_control(channel, VIDA_MPX3_FLASH_END, 0, nullptr);
  if (!ok) {
    console.say("\nFailed(%d-%d)!\n", failure.step, failure.detail);
    return failure.result;
  }

  os::sleep(1);
  console.say("\rAttempting to reset device.      \r\n");
  err = vida_errcode(vida_flash_control(channel, VIDA_MPX3_RESET, 0, nullptr));
  int result = 0;
  if (err != 0) {
    failure = {10, static_cast<int>(err), kErrReset};
    result = kErrReset;
  }
  if (result == 0) console.say("Succeeded.\n");
  else console.say("Failed(%d:%d)!\n", failure.step, failure.detail);
  return result;
}

// The processor's firmware in the simulated machine: answers the management commands, takes an
// image in chunks, validates and programs it through the progress stages on the virtual clock,
// reboots after a reset into what it programmed, and injects the faults the machine asks for.
// docs/sim-firmware.md describes the image format, the replies and every machine key.
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/models/fw_image.h"
#include "sim/models/models.h"
#include "sim/world/keys.h"
#include "sim/world/sim.h"

namespace sim {
namespace {

namespace img = sim::image;

constexpr uint16_t kGetInfo = 0x0002;
constexpr uint16_t kFlashControl = 0x0050;
constexpr uint16_t kFlashData = 0x0052;
constexpr uint32_t kReset = 3, kStart = 5, kEnd = 6, kCommit = 7, kStatus = 8;

// Errcodes of the simulated firmware for requests it cannot act on.
constexpr uint32_t kErrBadPacket = 0x0101;
constexpr uint32_t kErrUnknownCommand = 0x0102;
constexpr uint32_t kErrNoSession = 0x0103;
constexpr uint32_t kErrBusy = 0x0104;
constexpr uint32_t kErrStorage = 0x0105;

constexpr size_t kInfoReplySize = 64;
constexpr size_t kStartReplySize = 96;
constexpr size_t kStatusReplySize = 192;
constexpr size_t kShortStatusSize = 64;
constexpr size_t kPlainReplySize = 16;

// How long the processor works on a request before its reply is ready (virtual microseconds).
// GET_INFO, FLASH_COMMIT and RESET take what the machine keys say.
constexpr uint64_t kControlUs = 5000, kDataUs = 300, kStatusUs = 2000;
constexpr uint64_t kRebootAfterReplyUs = 1000;

// What the strict keys accept.
constexpr size_t kMaxPacket = 4096;            // the channel's packet size
constexpr std::string_view kProgressExpected =
    "a non-empty list whose items are [stage, percent] (each 0 to 255), \"bad\" or \"silent\"";
constexpr std::string_view kInfoRepliesExpected = "a non-empty list of reply lengths, each 1 to 4096";

constexpr uint64_t kForever = UINT64_MAX;
// Identical status exchanges in a row that the transcript still shows one by one.
constexpr uint64_t kStatusNotesShown = 3;

// flash_state bits.
constexpr uint8_t kStateSession = 1, kStateCommitted = 2, kStateProgrammed = 4;

struct Reply {
  bool ready = false;
  bool pending_note = true;
  std::vector<uint8_t> bytes;
  std::string what;
};

// One status reply of firmware.progress: the stage and percent it shows, an unusable reply, or
// none at all.
struct Scripted {
  bool bad = false;
  bool silent = false;
  uint8_t stage = 0;
  uint8_t percent = 0;
};

struct Build {
  uint16_t version = 0;
  std::string date;
  std::string time;
};

struct Firmware : Part {
  Firmware() = default;
  Firmware(const Firmware&) = delete;
  Firmware& operator=(const Firmware&) = delete;
  ~Firmware() override {
    if (staging != nullptr) std::fclose(staging);
  }

  // What runs, and what the flash part holds (the latter persists).
  Build running;
  Build installed;
  std::string serial;
  bool answering = true;
  uint64_t reboot_generation = 0;
  // Bumped whenever queued replies are lost (reboot, dropped channel).
  uint64_t reply_epoch = 0;
  std::deque<Reply> replies;

  // Exchanges as the drivers see them: send attempts and requests delivered.
  uint64_t sends = 0;
  uint64_t delivered = 0;
  uint64_t drop_recv_done = 0;
  uint64_t status_requests = 0;
  uint64_t info_requests = 0;
  uint64_t chunks = 0;

  // The flash session.
  bool session = false;
  FILE* staging = nullptr;
  uint64_t covered = 0;     // bytes received contiguously from offset 0
  bool gap = false;         // a chunk arrived beyond the covered prefix
  uint8_t header[img::kHeaderSize] = {};
  bool committed = false;
  bool validated = false;
  bool valid = false;
  Build candidate;
  uint64_t commit_us = 0;
  uint64_t validate_us = 0;
  uint64_t program_us = 0;
  bool programmed = false;
  // A stall: from `stall_at_us` of work on, the processor stands still for `stall_us` (kForever:
  // it never goes on).
  uint64_t stall_at_us = kForever;
  uint64_t stall_us = 0;
  // Bumped by every commit and reboot: work scheduled for an earlier one is void, as a processor
  // reset half-way through programming never finishes it.
  uint64_t work_generation = 0;

  // The machine's strict keys, read once when the world is built.
  std::vector<Scripted> script;        // firmware.progress: status replies from the commit on
  size_t script_next = 0;              // the next one to serve; the last one repeats
  std::vector<size_t> info_lengths;    // firmware.info_replies (or firmware.short_info)
  uint64_t reset_reply_us = 0;         // firmware.reset_reply_ms
  uint64_t reboot_us = 0;  // firmware.reboot_seconds, or firmware.reboot_answers_after
  bool refuses_while_rebooting = false;  // firmware.reboot_answers_after

  // Status exchanges that report what the previous one did are noted only a few times in a row.
  uint8_t last_status[3] = {0xFF, 0xFF, 0xFF};
  uint64_t same_status = 0;
};

Firmware& fw() { return part<Firmware>(); }

std::string version_text(uint16_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%02u", unsigned{v} >> 8, unsigned{v} & 0xFFu);
  return buf;
}

uint64_t key_u64(IntKey key) {
  long long v = key_int(key);
  return v < 0 ? static_cast<uint64_t>(key.fallback()) : static_cast<uint64_t>(v);
}

uint32_t key_errcode(IntKey key) { return static_cast<uint32_t>(key_int(key) & 0xFFFFFFFFll); }

// ---- persistence of the flash part's contents ----

void load_installed() {
  Firmware& f = fw();
  uint16_t v = 0;
  if (!img::parse_version(key_str(kFirmwareVersion).c_str(), &v))
    refuse_key(kFirmwareVersion, "a version \"major.minor\", each from 0 to 255");
  f.installed.version = v;
  f.installed.date = key_str(kFirmwareBuildDate);
  f.installed.time = key_str(kFirmwareBuildTime);
  f.serial = key_str(kFirmwareSerial);
  std::string path = state_file("firmware.json");
  if (FILE* in = path.empty() ? nullptr : std::fopen(path.c_str(), "r")) {
    std::string text;
    char buf[512];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) text.append(buf, n);
    std::fclose(in);
    nlohmann::json saved = nlohmann::json::parse(text, nullptr, false);
    if (saved.is_object()) {
      std::string sv = saved.value("version", std::string());
      if (img::parse_version(sv.c_str(), &v)) f.installed.version = v;
      f.installed.date = saved.value("build_date", f.installed.date);
      f.installed.time = saved.value("build_time", f.installed.time);
    }
  }
  f.running = f.installed;
}

void save_installed() {
  std::string path = state_file("firmware.json");
  if (path.empty()) return;
  const Build& b = fw().installed;
  nlohmann::json j = {{"version", version_text(b.version)}, {"build_date", b.date},
                      {"build_time", b.time}};
  if (FILE* out = std::fopen(path.c_str(), "w")) {
    std::string text = j.dump(2) + "\n";
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
  }
}

// ---- the strict keys ----

void load_progress_script() {
  Firmware& f = fw();
  if (!has_key(kFirmwareProgress)) return;
  // The script replaces the timed stages; keys that shape those stages would be silently ignored.
  for (const Key& other : {kFirmwareStallStage, kFirmwareFlashFails, kFirmwareBadStatus})
    refuse_with(kFirmwareProgress, other);
  nlohmann::json list = nlohmann::json::parse(key_json(kFirmwareProgress), nullptr, false);
  if (!list.is_array() || list.empty()) refuse_key(kFirmwareProgress, kProgressExpected);
  auto byte = [](const nlohmann::json& v, uint8_t* out) {
    if (!v.is_number_integer()) return false;
    long long n = v.get<long long>();
    if (v.is_number_unsigned() && v.get<unsigned long long>() > 255u) return false;
    if (n < 0 || n > 255) return false;
    *out = static_cast<uint8_t>(n);
    return true;
  };
  for (const nlohmann::json& item : list) {
    Scripted s;
    if (item.is_string() && item.get<std::string>() == "bad") {
      s.bad = true;
    } else if (item.is_string() && item.get<std::string>() == "silent") {
      s.silent = true;
    } else if (!item.is_array() || item.size() != 2 || !byte(item[0], &s.stage) ||
               !byte(item[1], &s.percent)) {
      refuse_key(kFirmwareProgress, kProgressExpected);
    }
    f.script.push_back(s);
  }
}

void load_info_lengths() {
  Firmware& f = fw();
  refuse_with(kFirmwareInfoReplies, kFirmwareShortInfo);
  if (!has_key(kFirmwareInfoReplies)) {
    // firmware.short_info N is the older way to say N replies of 16 bytes.
    f.info_lengths.assign(key_u64(kFirmwareShortInfo), kPlainReplySize);
    return;
  }
  nlohmann::json list = nlohmann::json::parse(key_json(kFirmwareInfoReplies), nullptr, false);
  if (!list.is_array() || list.empty()) refuse_key(kFirmwareInfoReplies, kInfoRepliesExpected);
  // A reply of no bytes at all is no reply to the drivers (channel_faults.empty_reads gives the
  // host empty packets).
  for (const nlohmann::json& item : list) {
    if (!item.is_number_unsigned() || item.get<unsigned long long>() < 1 ||
        item.get<unsigned long long>() > kMaxPacket)
      refuse_key(kFirmwareInfoReplies, kInfoRepliesExpected);
    f.info_lengths.push_back(static_cast<size_t>(item.get<unsigned long long>()));
  }
}

void load_timing() {
  Firmware& f = fw();
  f.reset_reply_us = static_cast<uint64_t>(key_int(kFirmwareResetReplyMs)) * 1000u;
  refuse_with(kFirmwareRebootAnswersAfter, kFirmwareRebootSeconds);
  refuse_with(kFirmwareRebootAnswersAfter, kFirmwareNoReboot);
  if (has_key(kFirmwareRebootAnswersAfter)) {
    f.refuses_while_rebooting = true;
    f.reboot_us = static_cast<uint64_t>(key_int(kFirmwareRebootAnswersAfter, 0)) * 1000000u;
  } else {
    f.reboot_us = key_u64(kFirmwareRebootSeconds) * 1000000u;
  }
}

// ---- replies ----

std::vector<uint8_t> make_reply(uint16_t command, size_t size, uint32_t errcode) {
  std::vector<uint8_t> r(size, 0);
  img::put_u16(r.data(), static_cast<uint16_t>(size));
  img::put_u16(r.data() + 4, static_cast<uint16_t>(command | 0x8000u));
  img::put_u32(r.data() + 8, errcode);
  return r;
}

void put_text(std::vector<uint8_t>& r, size_t at, size_t width, const std::string& text) {
  std::memcpy(r.data() + at, text.data(), std::min(width - 1, text.size()));
}

// Queues a reply that becomes ready once the processor has worked `us` on the request.
// A quiet reply is not noted when it becomes ready.
void reply_after(uint64_t us, std::vector<uint8_t> bytes, std::string what,
                 std::function<void()> then = nullptr, bool quiet = false) {
  Firmware& f = fw();
  f.replies.push_back(Reply{false, !quiet, std::move(bytes), std::move(what)});
  Reply* r = &f.replies.back();
  uint64_t epoch = f.reply_epoch;
  schedule(now_us() + us, [r, epoch, then] {
    // A reboot or a dropped channel in between wiped the queue, and with it this reply.
    if (fw().reply_epoch != epoch) return;
    r->ready = true;
    // A reply may be cut short of its errcode (firmware.info_replies).
    if (r->pending_note && r->bytes.size() >= 12)
      note("fw: -> %s errcode=0x%" PRIx32 " length=%zu", r->what.c_str(),
           img::get_u32(r->bytes.data() + 8), r->bytes.size());
    else if (r->pending_note)
      note("fw: -> %s length=%zu", r->what.c_str(), r->bytes.size());
    if (then) then();
  });
}

// ---- the flash session ----

// Closes the assembled image; its file goes too once nothing more will be read from it.
void close_staging(bool discard = true) {
  Firmware& f = fw();
  if (f.staging != nullptr) std::fclose(f.staging);
  f.staging = nullptr;
  std::string path = state_file("flash-staging.bin");
  if (discard && !path.empty()) std::remove(path.c_str());
}

bool open_staging() {
  Firmware& f = fw();
  close_staging(false);
  std::string path = state_file("flash-staging.bin");
  f.staging = path.empty() ? std::tmpfile() : std::fopen(path.c_str(), "w+b");
  return f.staging != nullptr;
}

uint32_t image_length() { return img::get_u32(fw().header + img::kLengthAt); }

// The CRC of the staged payload, read back from the staging file; false when the file holds less
// than `end` bytes.
bool staged_crc(uint64_t end, uint32_t* crc) {
  Firmware& f = fw();
  uint8_t buf[65536];
  *crc = 0;
  uint64_t at = img::kHeaderSize;
  if (std::fseek(f.staging, static_cast<long>(at), SEEK_SET) != 0) return false;
  while (at < end) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, end - at));
    size_t n = std::fread(buf, 1, want, f.staging);
    if (n == 0) return false;
    *crc = img::crc_update(*crc, buf, n);
    at += n;
  }
  return true;
}

// What is programmed is what lies in the staging file, so that is what validation checks: a
// staged image damaged after its chunks arrived is refused like a damaged upload. The header read
// back replaces the one the chunks carried, as it names what will run.
bool image_valid() {
  Firmware& f = fw();
  if (f.staging == nullptr || f.gap || f.covered < img::kHeaderSize) return false;
  if (std::fseek(f.staging, 0, SEEK_SET) != 0 ||
      std::fread(f.header, 1, img::kHeaderSize, f.staging) != img::kHeaderSize)
    return false;
  if (!img::has_magic(f.header) || image_length() != f.covered) return false;
  uint32_t crc = 0;
  return staged_crc(f.covered, &crc) && crc == img::get_u32(f.header + img::kCrcAt);
}

std::string header_text(size_t at) {
  const char* p = reinterpret_cast<const char*>(fw().header + at);
  return std::string(p, strnlen(p, img::kTextWidth));
}

// The programmed image becomes what the flash part holds, and what runs after the next reboot.
void finish_programming() {
  Firmware& f = fw();
  f.programmed = true;
  f.installed = f.candidate;
  close_staging();
  save_installed();
  note("fw: programmed version %s", version_text(f.installed.version).c_str());
}

// Work done since the commit: the time since then, less the time the processor stood still.
uint64_t worked_us() {
  Firmware& f = fw();
  uint64_t t = now_us() - f.commit_us;
  if (t < f.stall_at_us) return t;
  if (f.stall_us == kForever || t < f.stall_at_us + f.stall_us) return f.stall_at_us;
  return t - f.stall_us;
}

// The clock time at which `work` microseconds of work are done; kForever when never.
uint64_t when_worked(uint64_t work) {
  Firmware& f = fw();
  if (work <= f.stall_at_us) return f.commit_us + work;
  if (f.stall_us == kForever) return kForever;
  return f.commit_us + work + f.stall_us;
}

void schedule_work(uint64_t work, std::function<void()> fn) {
  uint64_t when = when_worked(work);
  if (when == kForever) return;
  schedule(when, std::move(fn));
}

// Where firmware.stall_stage and firmware.stall_percent stop the processor, in work done since
// the commit: the first moment the stage shows that percent.
void plan_stall() {
  Firmware& f = fw();
  f.stall_at_us = kForever;
  f.stall_us = 0;
  long long stage = key_int(kFirmwareStallStage, 0);
  if (stage != 2 && stage != 3) return;
  uint64_t percent = std::min<uint64_t>(99, key_u64(kFirmwareStallPercent));
  uint64_t offset = stage == 2 ? 0 : f.validate_us;
  uint64_t length = stage == 2 ? f.validate_us : f.program_us;
  f.stall_at_us = offset + (percent * length + 99) / 100;
  long long seconds = key_int(kFirmwareStallSeconds);
  f.stall_us = seconds <= 0 ? kForever : static_cast<uint64_t>(seconds) * 1000000u;
}

// Ends validation once (at the end of stage 2, or when the processor is first asked past it):
// checks the staged image and schedules what programming comes to.
void finish_validation() {
  Firmware& f = fw();
  if (f.validated) return;
  f.validated = true;
  f.valid = image_valid();
  if (!f.valid) {
    note("fw: image rejected at validation");
    close_staging();
    return;
  }
  f.candidate.version = img::get_u16(f.header + img::kVersionAt);
  f.candidate.date = header_text(img::kDateAt);
  f.candidate.time = header_text(img::kTimeAt);
  // A script decides the outcome by the replies it serves.
  if (!f.script.empty()) return;
  const uint64_t generation = f.work_generation;
  if (key_bool(kFirmwareFlashFails)) {
    schedule_work(f.validate_us + f.program_us / 2, [generation] {
      if (fw().work_generation == generation) note("fw: programming failed");
    });
    return;
  }
  schedule_work(f.validate_us + f.program_us, [generation] {
    if (fw().work_generation == generation) finish_programming();
  });
}

// Stage, percent and state as the processor would report them now.
void progress(uint8_t* stage, uint8_t* percent, uint8_t* state) {
  Firmware& f = fw();
  *state = static_cast<uint8_t>((f.session ? kStateSession : 0) |
                                (f.committed ? kStateCommitted : 0) |
                                (f.programmed ? kStateProgrammed : 0));
  *stage = 0;
  *percent = 0;
  // A stage never shows 100 percent before it is over: the host takes 100 as the end.
  auto share = [](uint64_t done, uint64_t whole) {
    return static_cast<uint8_t>(whole == 0 ? 99 : std::min<uint64_t>(99, done * 100 / whole));
  };
  if (!f.committed) {
    if (!f.session) return;
    *stage = 1;
    uint32_t len = f.covered >= img::kHeaderSize ? image_length() : 0;
    *percent = len == 0 ? 0 : share(f.covered, len);
    return;
  }
  if (!f.script.empty()) {
    // What the script served last (nothing yet: what it serves first).
    const Scripted& s = f.script[f.script_next == 0 ? 0 : std::min(f.script_next, f.script.size()) - 1];
    *stage = s.bad ? 0 : s.stage;
    *percent = s.bad ? 0 : s.percent;
    return;
  }
  uint64_t t = worked_us();
  if (t < f.validate_us) {
    *stage = 2;
    *percent = share(t, f.validate_us);
    return;
  }
  finish_validation();
  if (!f.valid) {
    *stage = 5;
    return;
  }
  t -= f.validate_us;
  bool breaks = key_bool(kFirmwareFlashFails);
  if (breaks && t >= f.program_us / 2) {
    *stage = 5;
    *percent = 50;
    return;
  }
  if (t < f.program_us) {
    *stage = 3;
    *percent = share(t, f.program_us);
    return;
  }
  *stage = 4;
  *percent = 100;
}

void start_programming() {
  Firmware& f = fw();
  ++f.work_generation;
  f.committed = true;
  f.commit_us = now_us();
  f.validate_us = key_u64(kFirmwareValidateSeconds) * 1000000u;
  f.program_us = key_u64(kFirmwareProgramSeconds) * 1000000u;
  f.validated = false;
  f.valid = false;
  f.programmed = false;
  f.script_next = 0;
  if (!f.script.empty()) {
    // Scripted progress has no clock of its own: the image is checked at once.
    finish_validation();
    return;
  }
  plan_stall();
  if (f.stall_at_us != kForever) {
    schedule(f.commit_us + f.stall_at_us, [] { note("fw: progress stands still"); });
    if (f.stall_us != kForever)
      schedule(f.commit_us + f.stall_at_us + f.stall_us, [] { note("fw: progress goes on"); });
  }
  const uint64_t generation = f.work_generation;
  schedule_work(f.validate_us, [generation] {
    if (fw().work_generation == generation) finish_validation();
  });
}

// ---- the reboot ----

void reboot() {
  Firmware& f = fw();
  if (f.committed && !f.programmed && (!f.validated || f.valid))
    note("fw: reset before programming ended, the new image is lost");
  f.answering = false;
  ++f.reboot_generation;
  ++f.work_generation;
  ++f.reply_epoch;
  f.replies.clear();
  f.session = false;
  f.committed = false;
  close_staging();
  note("fw: rebooting");
  if (key_bool(kFirmwareNoReboot)) return;
  uint64_t generation = f.reboot_generation;
  schedule(now_us() + f.reboot_us, [generation] {
    Firmware& g = fw();
    if (g.reboot_generation != generation) return;
    g.running = g.installed;
    g.answering = true;
    note("fw: up, version %s", version_text(g.running.version).c_str());
  });
}

// ---- commands ----

bool silenced(const char* name) { return key_str(kFirmwareSilentCommand, "") == name; }

void on_get_info() {
  if (silenced("get_info")) { note("fw: GET_INFO left unanswered"); return; }
  Firmware& f = fw();
  std::vector<uint8_t> r = make_reply(kGetInfo, kInfoReplySize, 0);
  img::put_u16(r.data() + 16, f.running.version);
  std::memcpy(r.data() + 34, f.serial.data(), std::min<size_t>(20, f.serial.size()));
  // The first replies may have lengths of their own (firmware.info_replies): cut short of a
  // field, or longer than the fields, with zeros after them.
  const uint64_t n = ++f.info_requests;
  if (n <= f.info_lengths.size()) {
    const size_t length = f.info_lengths[n - 1];
    r.resize(length, 0);
    if (length >= 2) img::put_u16(r.data(), static_cast<uint16_t>(length));
  }
  reply_after(key_u64(kFirmwareInfoMs) * 1000u, std::move(r), "GET_INFO");
}

void on_start() {
  if (silenced("start")) { note("fw: FLASH_START left unanswered"); return; }
  Firmware& f = fw();
  uint32_t err = key_errcode(kFirmwareRefuseStart);
  if (err == 0 && f.committed) {
    uint8_t stage = 0, percent = 0, state = 0;
    progress(&stage, &percent, &state);
    if (stage == 2 || stage == 3) err = kErrBusy;
  }
  if (err == 0) {
    ++f.work_generation;
    f.session = true;
    f.committed = false;
    f.programmed = false;
    f.covered = 0;
    f.gap = false;
    std::memset(f.header, 0, sizeof f.header);
    f.chunks = 0;
    if (!open_staging()) err = kErrStorage;
  }
  std::vector<uint8_t> r = make_reply(kFlashControl, kStartReplySize, err);
  if (err == 0) {
    put_text(r, 16, 20, f.running.date);
    put_text(r, 36, 20, f.running.time);
    put_text(r, 56, 32, version_text(f.running.version));
  }
  reply_after(kControlUs, std::move(r), "FLASH_START");
}

// Stores a chunk where it belongs in the staging file; false when the storage fails it. Each chunk
// is on the storage before it is acknowledged, so the file always holds what was staged.
bool store_chunk(uint32_t offset, const uint8_t* data, uint32_t len) {
  Firmware& f = fw();
  if (std::fseek(f.staging, static_cast<long>(offset), SEEK_SET) != 0 ||
      std::fwrite(data, 1, len, f.staging) != len || std::fflush(f.staging) != 0)
    return false;
  uint64_t end = uint64_t{offset} + len;
  if (offset < img::kHeaderSize) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(end, img::kHeaderSize) - offset);
    std::memcpy(f.header + offset, data, n);
  }
  if (offset <= f.covered) {
    f.covered = std::max(f.covered, end);
  } else {
    f.gap = true;
  }
  return true;
}

void on_data(const uint8_t* p, size_t len) {
  Firmware& f = fw();
  ++f.chunks;
  if (silenced("data")) { note("fw: FLASH_DATA left unanswered"); return; }
  uint32_t offset = len >= 16 ? img::get_u32(p + 8) : 0;
  uint32_t count = len >= 16 ? img::get_u32(p + 12) : 0;
  uint32_t err = 0;
  if (len < 16 || count > len - 16) {
    err = kErrBadPacket;
  } else if (!f.session || f.committed) {
    err = kErrNoSession;
  } else if (!store_chunk(offset, p + 16, count)) {
    err = kErrStorage;
  } else {
    // A refused chunk still lands: the fault only changes what the reply says, so that an
    // errcode the host accepts (0xFFFFFFFF) leaves a complete image.
    if (f.chunks == key_u64(kFirmwareRefuseChunk))
      err = key_errcode(kFirmwareRefuseChunkErrcode);
  }
  // Another process cuts the host's file short while it is sent: to the bytes received so far.
  if (f.chunks == key_u64(kFirmwareTruncateAfterChunk)) {
    std::string path = key_str(kFirmwareTruncateFile, "");
    if (!path.empty() && ::truncate(path.c_str(), static_cast<off_t>(f.covered)) == 0)
      note("fw: host file %s cut to %" PRIu64 " bytes", path.c_str(), f.covered);
  }
  char what[64];
  std::snprintf(what, sizeof what, "FLASH_DATA offset=%" PRIu32 " length=%" PRIu32, offset, count);
  reply_after(kDataUs, make_reply(kFlashData, kPlainReplySize, err), what);
}

void on_commit() {
  if (silenced("commit")) { note("fw: FLASH_COMMIT left unanswered"); return; }
  Firmware& f = fw();
  uint32_t err = key_errcode(kFirmwareRefuseCommit);
  if (err == 0 && (!f.session || f.committed)) err = kErrNoSession;
  if (err == 0) start_programming();
  reply_after(key_u64(kFirmwareCommitMs) * 1000u,
              make_reply(kFlashControl, kPlainReplySize, err), "FLASH_COMMIT");
}

// Says how many status exchanges went unnoted since the last one the transcript shows.
void note_hidden_status() {
  Firmware& f = fw();
  // same_status counts the repeats after the first; the first kStatusNotesShown exchanges show.
  if (f.same_status >= kStatusNotesShown)
    note("fw: %" PRIu64 " more FLASH_STATUS exchanges with the same reply not shown",
         f.same_status - (kStatusNotesShown - 1));
  f.same_status = 0;
  std::memset(f.last_status, 0xFF, sizeof f.last_status);
}

// The scripted reply this status request gets, or null (no script, or nothing committed yet).
const Scripted* scripted_status() {
  Firmware& f = fw();
  if (f.script.empty() || !f.committed) return nullptr;
  return &f.script[std::min(f.script_next, f.script.size() - 1)];
}

// A scripted reply speaks for the processor, so the processor does what it says: completion
// programs the image (one that failed validation stays rejected), failure loses it.
void serve_scripted(const Scripted& s) {
  Firmware& f = fw();
  ++f.script_next;
  if (s.bad || s.silent) return;
  // Programming at 100 percent is as good as done.
  const bool done = s.stage == 4 || (s.stage == 3 && s.percent >= 100);
  if (done && f.valid && !f.programmed) {
    finish_programming();
  } else if (s.stage == 5 && f.valid && !f.programmed) {
    f.valid = false;
    note("fw: programming failed");
    close_staging();
  }
}

void on_status() {
  Firmware& f = fw();
  const bool silenced_command = silenced("status");
  const Scripted* scripted = scripted_status();
  if (scripted != nullptr && !silenced_command) serve_scripted(*scripted);
  const bool silent = silenced_command || (scripted != nullptr && scripted->silent);
  const bool unusable = scripted != nullptr ? scripted->bad
                                            : f.status_requests < key_u64(kFirmwareBadStatus);
  uint8_t stage = 0, percent = 0, state = 0;
  progress(&stage, &percent, &state);
  // A processor polled once a second while it stands still would fill the transcript with the
  // same two lines: after a few, they are counted instead.
  const uint8_t now[3] = {stage, percent, state};
  if (std::memcmp(now, f.last_status, sizeof now) == 0 && !silent && !unusable) {
    ++f.same_status;
  } else {
    note_hidden_status();
    std::memcpy(f.last_status, now, sizeof now);
  }
  const bool quiet = f.same_status >= kStatusNotesShown;
  if (!quiet) note("fw: <- FLASH_STATUS");
  if (silent) { note("fw: FLASH_STATUS left unanswered"); return; }
  ++f.status_requests;
  if (unusable) {
    uint32_t err = scripted != nullptr ? 0 : key_errcode(kFirmwareBadStatusErrcode);
    // errcode 0 stands for a reply too short to carry the progress bytes.
    size_t size = err == 0 ? kShortStatusSize : kStatusReplySize;
    reply_after(kStatusUs, make_reply(kFlashControl, size, err), "FLASH_STATUS (unusable)");
    return;
  }
  std::vector<uint8_t> r = make_reply(kFlashControl, kStatusReplySize, 0);
  r[186] = state;
  r[187] = stage;
  r[188] = percent;
  char what[64];
  std::snprintf(what, sizeof what, "FLASH_STATUS stage=%u percent=%u", stage, percent);
  reply_after(kStatusUs, std::move(r), what, nullptr, quiet);
}

void on_end() {
  if (silenced("end")) { note("fw: FLASH_END left unanswered"); return; }
  Firmware& f = fw();
  // Programming, once started, goes on without the session.
  f.session = false;
  if (!f.committed) close_staging();
  reply_after(kControlUs, make_reply(kFlashControl, kPlainReplySize, 0), "FLASH_END");
}

void on_reset() {
  if (silenced("reset")) { note("fw: RESET left unanswered"); return; }
  uint32_t err = key_errcode(kFirmwareRefuseReset);
  reply_after(fw().reset_reply_us, make_reply(kFlashControl, kPlainReplySize, err), "RESET", [err] {
    if (err == 0) schedule(now_us() + kRebootAfterReplyUs, reboot);
  });
}

const char* control_name(uint32_t sub) {
  switch (sub) {
    case kReset: return "RESET";
    case kStart: return "FLASH_START";
    case kEnd: return "FLASH_END";
    case kCommit: return "FLASH_COMMIT";
    case kStatus: return "FLASH_STATUS";
    default: return "FLASH_CONTROL";
  }
}

}  // namespace

void install_firmware() {
  load_progress_script();
  load_info_lengths();
  load_timing();
  load_installed();
}

bool fw_refuses_channels() { return fw().refuses_while_rebooting && !fw().answering; }

bool fw_answering() { return fw().answering; }

void fw_receive(const uint8_t* packet, size_t len) {
  Firmware& f = fw();
  ++f.delivered;
  if (!f.answering) {
    note("fw: <- request ignored while rebooting");
    return;
  }
  uint16_t command = len >= 8 ? img::get_u16(packet + 4) : 0;
  if (command != kFlashControl) note_hidden_status();
  if (command == kGetInfo) {
    note("fw: <- GET_INFO");
    on_get_info();
  } else if (command == kFlashControl && len >= 12) {
    uint32_t sub = img::get_u32(packet + 8);
    if (sub != kStatus) {
      note_hidden_status();
      note("fw: <- %s", control_name(sub));
    }
    switch (sub) {
      case kReset: on_reset(); break;
      case kStart: on_start(); break;
      case kEnd: on_end(); break;
      case kCommit: on_commit(); break;
      case kStatus: on_status(); break;
      default:
        reply_after(kControlUs, make_reply(kFlashControl, kPlainReplySize, kErrUnknownCommand),
                    "FLASH_CONTROL");
    }
  } else if (command == kFlashData) {
    if (len >= 16)
      note("fw: <- FLASH_DATA offset=%" PRIu32 " length=%" PRIu32, img::get_u32(packet + 8),
           img::get_u32(packet + 12));
    else
      note("fw: <- FLASH_DATA, %zu bytes", len);
    on_data(packet, len);
  } else {
    note("fw: <- unknown command 0x%04x, %zu bytes", command, len);
    reply_after(kControlUs, make_reply(command, kPlainReplySize, kErrUnknownCommand), "unknown");
  }
}

size_t fw_reply_pending() {
  const auto& q = fw().replies;
  return !q.empty() && q.front().ready ? q.front().bytes.size() : 0;
}

size_t fw_take_reply(uint8_t* out, size_t cap) {
  auto& q = fw().replies;
  if (q.empty() || !q.front().ready) return 0;
  const std::vector<uint8_t>& b = q.front().bytes;
  size_t len = b.size();
  std::memcpy(out, b.data(), std::min(len, cap));
  q.pop_front();
  return len;
}

int fw_send_fault() {
  Firmware& f = fw();
  uint64_t n = ++f.sends;
  if (n == key_u64(kFirmwareFifoFull)) {
    note("fw: send %" PRIu64 " finds the FIFO full", n);
    return EBUSY;
  }
  uint64_t drop = key_u64(kFirmwareDropSend);
  uint64_t count = key_u64(kFirmwareDropSendCount);
  if (drop != 0 && n >= drop && n < drop + count) {
    note("fw: channel dropped on send %" PRIu64, n);
    return EIO;
  }
  return 0;
}

int fw_recv_fault() {
  Firmware& f = fw();
  uint64_t drop = key_u64(kFirmwareDropRecv);
  if (drop == 0 || f.drop_recv_done != 0 || f.delivered < drop) return 0;
  f.drop_recv_done = f.delivered;
  // The reply of the dropped exchange goes down with the channel.
  ++f.reply_epoch;
  f.replies.clear();
  note("fw: channel dropped on receive after request %" PRIu64, f.delivered);
  return EIO;
}

}  // namespace sim

// Whole runs that reach the flasher's rarer roads through the simulated processor's knobs: scripted
// progress replies, slow reset replies, a reboot that refuses channels for a while, information
// replies of odd lengths, the shared channel device's faults and the ESX module listing's raw
// output. Console, error stream, log, XML and exit status are compared byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "child.h"
#include "harness.h"
#include "tests/direct/direct_run.h"
#include "tests/vida/images.h"

namespace {

using Keys = std::vector<std::pair<std::string, nlohmann::json>>;

const std::string kBanner = harness::kBanner;
const std::string kImageLine = "Firmware image: fw.bin\n";
const std::string kFill = "1431655765";  // the errcode of a reply that never came
const std::string kOpening = kBanner + kImageLine + harness::current_line(" 1.20") +
                             harness::component_lines("1.22") +
                             "This operation will update the firmware on the\nMPX 3 in this server with "
                             "version 1.22.\nContinue (y/N)?";
const std::string kUpload =
    "Current firmware is 1.20 (Oct 01 2015 12:00:00)\n"
    "Firmware image is 0x2710(10000) bytes\n"
    "   40 percent of firmware sent.\r   80 percent of firmware sent.\r  100 percent of firmware sent.\r";
const std::string kCommitting = "Committing to flash part...        \n******** DO NOT INTERRUPT! ********\n";
// Validation 2 s and programming 3 s, polled once a second from the commit's reply on.
const std::string kTimedProgress =
    "Validating firmware image...  25 percent completed. | \r"
    "Validating firmware image...  75 percent completed. / \r"
    "Flashing is underway...  16 percent programmed. -     \r"
    "Flashing is underway...  50 percent programmed. \\     \r"
    "Flashing is underway...  83 percent programmed. |     \r"
    "Flashing completed.                                   \r\n";
const std::string kCompleted = "Flashing completed.                                   \r\n";
const std::string kReset = "\rAttempting to reset device.      \r\nSucceeded.\n";
const std::string kRebootStart =
    "***** MPX 3 reboot in progress (may take up to 60 seconds.)\n***** Please ignore console messages, if any.\n";
const std::string kStillRebooting = "MPX 3 still rebooting. Try again...\n";
const std::string kRebooted = kRebootStart + "MPX 3 reboot completed.\n";
const std::string kRetrying = "\nFailed to retrieve flashing progress, retrying...  \r";
const std::string kAborting = "\nFailed to retrieve flashing progress, aborting...  \r";
const std::string kDisconnected = "Channel Interface call status: Channel disconnected.\n";
const std::string kNameBlock = harness::name_block(" 1.20", "1.22", "upgrade") + "\n";
const std::string kDone = "Installation was completed successfully.\n";
const std::string kNoInfo = "Unable to obtain current MPX firmware version and/or serial number.";
const std::string kStartError = "Unable to start flash.";
const std::string kFlashError = "Encountered error during flash. Please try again and do NOT reset MPX.";
const std::string kResetError = "Unable to reset MPX after flash.";
const std::string kChannelError =
    "Make sure kv Starkeep driver is installed and loaded. Also, execute the utility as 'root'.";

std::string failed(int step, const std::string& detail) {
  return "\nFailed(" + std::to_string(step) + "-" + detail + ")!\n";
}
std::string report(const std::string& text) { return harness::error_lines(text, "fw.bin"); }
std::string error_xml(const std::string& text) {
  return harness::error_results(harness::xml_escaped(text + " [fw.bin]"), "SIM0000001");
}
std::string repeat(const std::string& text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

// The default machine with quick stages (validation 2 s, programming 3 s, commit 0.5 s); `keys`
// on top.
nlohmann::json machine(const Keys& keys) {
  nlohmann::json m = harness::default_machine();
  harness::set_key(m, "firmware.validate_seconds", 2);
  harness::set_key(m, "firmware.program_seconds", 3);
  harness::set_key(m, "firmware.commit_ms", 500);
  for (const auto& [k, v] : keys) harness::set_key(m, k, v);
  return m;
}

struct Flash {
  harness::Result r;
  std::string log_body;    // the log between the engine line and the footer
  std::string transcript;  // the simulator's, for what the processor did
  std::string dir;         // the run's folder (gone once the run is over)
};

// A default-road run of the 10000-byte image of version 1.22 over 1.20, answered "y", with a log
// and an output file.
Flash flash(const Keys& keys, std::vector<std::string> args = {},
            std::vector<std::pair<std::string, std::string>> env = {}) {
  harness::Scratch dir;
  dir.write("fw.bin", vida_test::sim_image("1.22", 10000));
  dir.write("zt1.xml", harness::component_xml("1.22"));
  harness::Run run;
  run.machine = machine(keys);
  run.state_dir = "{dir}/state";
  run.args = std::move(args);
  run.args.insert(run.args.end(), {"-l", "{dir}/run.log", "-o", "{dir}/out.xml"});
  run.env = std::move(env);
  run.input = "y\n";
  run.log_file = "{dir}/run.log";
  run.xml_file = "{dir}/out.xml";
  Flash f{harness::run(dir, run), "", dir.read("state/transcript.log"), dir.path()};
  std::string params;
  for (const std::string& a : run.args) params += " " + harness::expand(a, dir.path());
  // The log must be one whole session; what lies inside it is each case's own.
  const std::string head = harness::expand(harness::session_log(params, ""), dir.path());
  const std::string footer = harness::kLogFooter;
  const size_t body = head.size() - footer.size();
  EXPECT_EQ(f.r.log.substr(0, body), head.substr(0, body)) << f.r.log;
  if (f.r.log.size() >= head.size()) f.log_body = f.r.log.substr(body, f.r.log.size() - head.size());
  EXPECT_EQ(f.r.log.substr(f.r.log.size() - std::min(f.r.log.size(), footer.size())), footer);
  EXPECT_EQ(harness::xml_lint(f.r.xml), "");
  return f;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// ---- firmware.progress: the processor's progress replies, one per poll ----

struct ProgressCase {
  const char* name;
  nlohmann::json script;
  std::string progress;   // the console from the commit lines to the end of polling
  std::string tail;       // the console after it
  int status;
  std::string log_body;   // after the name block
  std::string installed;  // the version the processor runs after the run ("" : no reboot)
  std::string error = "";  // the error the results record carries ("": success)
};

std::vector<ProgressCase> progress_cases() {
  const nlohmann::json bad = "bad";
  auto pair = [](int stage, int percent) { return nlohmann::json::array({stage, percent}); };
  nlohmann::json ten_bad_twice = nlohmann::json::array();
  for (int i = 0; i < 10; ++i) ten_bad_twice.push_back(bad);
  ten_bad_twice.push_back(pair(3, 50));
  for (int i = 0; i < 10; ++i) ten_bad_twice.push_back(bad);
  ten_bad_twice.push_back(pair(4, 100));
  nlohmann::json eleven_bad = nlohmann::json::array({pair(2, 10)});
  for (int i = 0; i < 11; ++i) eleven_bad.push_back(bad);
  const std::string retried_log = kRetrying + "\n";
  return {
      // 99 is not the end: it is polled past until the processor says it is done.
      {"NinetyNineIsPolledPast",
       {pair(2, 40), pair(3, 98), pair(3, 99), pair(3, 99), pair(3, 99), pair(4, 100)},
       "Validating firmware image...  40 percent completed. | \r"
       "Flashing is underway...  98 percent programmed. /     \r"
       "Flashing is underway...  99 percent programmed. -     \r"
       "Flashing is underway...  99 percent programmed. \\     \r"
       "Flashing is underway...  99 percent programmed. |     \r" + kCompleted,
       kReset + kRebooted, 0, kDone, "1.22"},
      // Each usable reply starts the count of unusable ones again.
      {"BadGoodBadPattern", {bad, pair(2, 10), bad, bad, pair(3, 50), bad, pair(4, 100)},
       kRetrying + "Validating firmware image...  10 percent completed. | \r" + kRetrying + kRetrying +
           "Flashing is underway...  50 percent programmed. /     \r" + kRetrying + kCompleted,
       kReset + kRebooted, 0, repeat(retried_log, 4) + kDone, "1.22"},
      {"TenUnusableTwiceNeverAborts", ten_bad_twice,
       repeat(kRetrying, 10) + "Flashing is underway...  50 percent programmed. |     \r" + repeat(kRetrying, 10) +
           kCompleted,
       kReset + kRebooted, 0, repeat(retried_log, 20) + kDone, "1.22"},
      // The eleventh in a row after a usable one aborts; the aborting line reaches only the log.
      {"ElevenUnusableAfterAUsableOneAbort", eleven_bad,
       "Validating firmware image...  10 percent completed. | \r" + repeat(kRetrying, 10),
       failed(7, "0") + report(kStartError), 7,
       repeat(retried_log, 10) + kAborting + "\n" + report(kStartError), "", kStartError},
      // Stage 0 and stages above 5 show no line and do not turn the spinner.
      {"StageZeroAndAboveFiveShowNothing", {pair(0, 0), pair(6, 40), pair(255, 99), pair(3, 50), pair(4, 100)},
       "Flashing is underway...  50 percent programmed. |     \r" + kCompleted, kReset + kRebooted, 0, kDone,
       "1.22"},
      // 100 percent ends the polling whatever the stage, and the processor is reset: one that was
      // only receiving loses the image in that reset, one that was programming has it.
      {"HundredWhileReceivingEndsIt", {pair(1, 100)},
       "Receiving firmware image... 100 percent received. |  \r\n", kReset + kRebooted, 0, kDone, "1.20"},
      {"HundredWhileValidatingEndsIt", {pair(2, 100)},
       "Validating firmware image... 100 percent completed. | \r\n", kReset + kRebooted, 0, kDone, "1.20"},
      {"HundredWhileProgrammingEndsIt", {pair(3, 40), pair(3, 100)},
       "Flashing is underway...  40 percent programmed. |     \r"
       "Flashing is underway... 100 percent programmed. /     \r\n",
       kReset + kRebooted, 0, kDone, "1.22"},
      // With nothing shown, no line end follows it.
      {"HundredInStageZeroEndsWithoutALine", {pair(0, 100)}, "", kReset + kRebooted, 0, kDone, "1.20"},
      {"StageFiveFails", {pair(3, 40), pair(5, 40)},
       "Flashing is underway...  40 percent programmed. |     \r"
       "Flashing failed!                                      \r\n",
       failed(6, "5") + report(kFlashError), 7, report(kFlashError), "", kFlashError},
  };
}

class ScriptedProgress : public testing::TestWithParam<ProgressCase> {};

TEST_P(ScriptedProgress, WholeRun) {
  const ProgressCase& c = GetParam();
  Flash f = flash({{"firmware.progress", c.script}});
  EXPECT_EQ(f.r.status, c.status);
  EXPECT_EQ(f.r.out, kOpening + kUpload + kCommitting + c.progress + c.tail);
  EXPECT_EQ(f.r.err, "");
  EXPECT_EQ(f.log_body, kNameBlock + c.log_body);
  EXPECT_EQ(f.r.xml, c.error.empty() ? harness::success_results() : error_xml(c.error));
  // A failed flash ends its session and never resets the processor.
  EXPECT_EQ(count(f.transcript, "fw: <- FLASH_END"), 1u);
  EXPECT_EQ(count(f.transcript, "fw: <- RESET"), c.installed.empty() ? 0u : 1u);
  if (!c.installed.empty()) {
    EXPECT_EQ(count(f.transcript, "fw: up, version " + c.installed), 1u) << f.transcript;
  }
}

INSTANTIATE_TEST_SUITE_P(FirmwareKnobs, ScriptedProgress, testing::ValuesIn(progress_cases()),
                         [](const testing::TestParamInfo<ProgressCase>& p) { return std::string(p.param.name); });

// ---- firmware.reset_reply_ms: the reset's one wait, 5 s on Linux and 10 s on ESX ----

struct ResetCase {
  const char* name;
  const char* channel;
  int reply_ms;
  bool answered;
};

class SlowResetReply : public testing::TestWithParam<ResetCase> {};

TEST_P(SlowResetReply, WholeRun) {
  const ResetCase& c = GetParam();
  Flash f = flash({{"channel", c.channel}, {"firmware.reset_reply_ms", c.reply_ms}});
  const bool esx = std::string(c.channel) == "esx";
  if (c.answered) {
    EXPECT_EQ(f.r.status, 0);
    EXPECT_EQ(f.r.out, kOpening + kUpload + kCommitting + kTimedProgress + kReset + kRebooted);
    EXPECT_EQ(f.r.err, "");
    EXPECT_EQ(f.log_body, kNameBlock + kDone);
    EXPECT_EQ(f.r.xml, harness::success_results());
    return;
  }
  // No status line for the reset's lost reply; the fill bytes are its errcode.
  EXPECT_EQ(f.r.status, 7);
  EXPECT_EQ(f.r.out, kOpening + kUpload + kCommitting + kTimedProgress +
                         "\rAttempting to reset device.      \r\nFailed(10:" + kFill + ")!\n" + report(kResetError));
  EXPECT_EQ(f.r.err, esx ? "\nReceiving reply on VMWare ESX 4.x Failed(21)!\n"
                           "\nChannel Interface transactions (VMWare ESX 4.x) returns 21!\n"
                         : "\nChannel Interface transactions (Linux) returns 21!\n");
  EXPECT_EQ(f.log_body, kNameBlock + report(kResetError));
  EXPECT_EQ(f.r.xml, error_xml(kResetError));
}

INSTANTIATE_TEST_SUITE_P(FirmwareKnobs, SlowResetReply,
                         testing::Values(ResetCase{"LinuxJustInTime", "nodes", 4990, true},
                                         ResetCase{"LinuxTooLate", "nodes", 5010, false},
                                         ResetCase{"LinuxSharedDeviceTooLate", "shared", 5010, false},
                                         ResetCase{"EsxWaitsLongerThanLinux", "esx", 9990, true},
                                         ResetCase{"EsxTooLate", "esx", 10010, false}),
                         [](const testing::TestParamInfo<ResetCase>& p) { return std::string(p.param.name); });

// ---- firmware.reboot_answers_after: the reboot wait's attempts while the processor boots ----

struct RebootCase {
  const char* name;
  const char* channel;
  int answers_after;
  int still_rebooting;  // lines before the outcome
  bool timeout;
};

class RebootRefusesChannels : public testing::TestWithParam<RebootCase> {};

TEST_P(RebootRefusesChannels, WholeRun) {
  const RebootCase& c = GetParam();
  Flash f = flash({{"channel", c.channel}, {"firmware.reboot_answers_after", c.answers_after}});
  // The wait never changes the outcome of the flash.
  EXPECT_EQ(f.r.status, 0);
  EXPECT_EQ(f.r.out, kOpening + kUpload + kCommitting + kTimedProgress + kReset + kRebootStart +
                         repeat(kStillRebooting, c.still_rebooting) +
                         (c.timeout ? "Timeout! (Not fatal)\n" : "MPX 3 reboot completed.\n"));
  EXPECT_EQ(f.r.err, "");
  EXPECT_EQ(f.log_body, kNameBlock + kDone);
  EXPECT_EQ(f.r.xml, harness::success_results());
  // Each refused attempt is one open that failed at once, not a probe that waited its deadline.
  const std::string refused = std::string(c.channel) == "shared" ? "refused, the processor reboots" : "(errno 19)";
  EXPECT_EQ(count(f.transcript, refused), static_cast<size_t>(c.still_rebooting)) << f.transcript;
  EXPECT_EQ(count(f.transcript, "fw: <- GET_INFO"), c.timeout ? 2u : 3u);
}

INSTANTIATE_TEST_SUITE_P(FirmwareKnobs, RebootRefusesChannels,
                         testing::Values(RebootCase{"AnswersAtOnce", "nodes", 0, 0, false},
                                         RebootCase{"StillRebootingThenCompleted", "nodes", 45, 2, false},
                                         RebootCase{"SharedDeviceStillRebootingThenCompleted", "shared", 45, 2, false},
                                         RebootCase{"LastAttemptInTheWindow", "nodes", 59, 6, false},
                                         RebootCase{"NeverWithinTheWindow", "nodes", 70, 8, true}),
                         [](const testing::TestParamInfo<RebootCase>& p) { return std::string(p.param.name); });

// ---- firmware.info_replies: information replies cut short, or longer than their fields ----

struct InfoCase {
  const char* name;
  nlohmann::json lengths;
  const char* channel;
  bool read;           // version and serial number both read
  const char* device;  // the device in the error record
};

class InfoReplyLengths : public testing::TestWithParam<InfoCase> {};

// A device query shows what was read; a reply that stops short of its field is a failed read, and
// its fill bytes never become a version or a serial number.
TEST_P(InfoReplyLengths, DeviceQuery) {
  const InfoCase& c = GetParam();
  Flash f = flash({{"channel", c.channel}, {"firmware.info_replies", c.lengths}}, {"-d"});
  EXPECT_EQ(f.r.err, "");
  if (c.read) {
    EXPECT_EQ(f.r.status, 0);
    EXPECT_EQ(f.r.out, kBanner + kImageLine + harness::current_line(" 1.20") + harness::component_lines("1.22"));
    EXPECT_EQ(f.log_body, kNameBlock + "Writing device query to " + f.dir + "/out.xml\n");
    EXPECT_EQ(f.r.xml, harness::device_query("1.22", " 1.20", "upgrade"));
    return;
  }
  EXPECT_EQ(f.r.status, 7);
  EXPECT_EQ(f.r.out, kBanner + kImageLine + harness::error_lines(kNoInfo, ""));
  EXPECT_EQ(f.log_body, harness::error_lines(kNoInfo, ""));
  EXPECT_EQ(f.r.xml, harness::error_results(kNoInfo + " []", c.device));
  EXPECT_EQ(f.r.out.find("85.85"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    FirmwareKnobs, InfoReplyLengths,
    testing::Values(InfoCase{"VersionCutByOneByte", {17, 64}, "nodes", false, "SIM0000001"},
                    InfoCase{"VersionWholeSerialLater", {18, 64}, "nodes", true, ""},
                    InfoCase{"SerialCutByOneByte", {64, 53}, "nodes", false, "[UNKNOWN]"},
                    InfoCase{"SerialWhole", {64, 54}, "nodes", true, ""},
                    InfoCase{"NoErrcode", {8, 64}, "nodes", false, "SIM0000001"},
                    InfoCase{"OneByte", {1, 64}, "nodes", false, "SIM0000001"},
                    InfoCase{"OneByteOverTheSharedDevice", {1, 64}, "shared", false, "SIM0000001"},
                    InfoCase{"LongerThanOfferedIsCut", {2000, 4096}, "nodes", true, ""},
                    InfoCase{"LongerThanOfferedOnEsx", {2000, 4096}, "esx", true, ""}),
    [](const testing::TestParamInfo<InfoCase>& p) { return std::string(p.param.name); });

// The reboot wait only asks whether the processor answers: a short reply is an answer.
TEST(InfoReplyLengths, ShortReplyAfterTheResetStillCompletesTheWait) {
  Flash f = flash({{"firmware.info_replies", {64, 64, 8}}});
  EXPECT_EQ(f.r.status, 0);
  EXPECT_EQ(f.r.out, kOpening + kUpload + kCommitting + kTimedProgress + kReset + kRebooted);
  EXPECT_NE(f.transcript.find("fw: -> GET_INFO length=8"), std::string::npos) << f.transcript;
}

// ---- shared.faults: the shared channel device's wait request and channel statuses ----

// A wait request that fails when its time runs out makes a slow reply a channel reset: the channel
// is made again and the read fails, for the version and for the serial number alike. Spared the
// first wait, the version's read fails in its first two-second poll instead, without a spinner.
TEST(SharedDeviceFaults, WaitFailingAtItsTimeOut) {
  struct Case {
    int skip;
    std::string failures;  // the transcript's lines of the failed waits
  };
  const Case cases[] = {
      {0, "shared: wait request fails after 10000 ms (errno 110)\n"
          "shared: wait request fails after 10000 ms (errno 110)\n"},
      {1, "shared: wait request fails after 2000 ms (errno 110)\n"
          "shared: wait request fails after 10000 ms (errno 110)\n"},
  };
  const std::string lost =
      "Channel reset on receive (38). Re-trying... Succeeded!\n\nChannel Interface transactions (Linux) returns 38!\n";
  for (const Case& c : cases) {
    Flash f = flash({{"channel", "shared"},
                     {"firmware.info_ms", 19000},
                     {"shared.faults.wait_errno", 110},
                     {"shared.faults.wait_after_ms", 3600000},
                     {"shared.faults.wait_skip", c.skip}});
    EXPECT_EQ(f.r.status, 7) << c.skip;
    EXPECT_EQ(f.r.out, kBanner + kImageLine + kDisconnected + kDisconnected + harness::error_lines(kNoInfo, ""))
        << c.skip;
    EXPECT_EQ(f.r.err, lost + lost) << c.skip;
    EXPECT_EQ(f.log_body, kDisconnected + "\n" + kDisconnected + "\n" + harness::error_lines(kNoInfo, "")) << c.skip;
    EXPECT_EQ(f.r.xml, harness::error_results(kNoInfo + " []")) << c.skip;
    EXPECT_EQ(transcript_lines(f.transcript, "shared: wait request fails"), c.failures) << f.transcript;
  }
}

// Part-way through the commit's wait: the commit counts as refused with the channel's status, and
// the flash session is still ended, on the channel made again (its reply comes once the lost
// commit's has gone, within the ending's own wait).
TEST(SharedDeviceFaults, WaitFailingPartWayThroughTheCommit) {
  Flash f = flash({{"channel", "shared"},
                   {"firmware.commit_ms", 5000},
                   {"shared.faults.wait_errno", 4},
                   {"shared.faults.wait_after_ms", 3000}});
  const std::string lost =
      "Channel reset on receive (38). Re-trying... Succeeded!\n\nChannel Interface transactions (Linux) returns 38!\n";
  EXPECT_EQ(f.r.status, 7);
  EXPECT_EQ(f.r.out, kOpening + kUpload + kCommitting + kDisconnected + "ERROR: received errcode 38\n" +
                         failed(5, "38") + report("Unable to commit flash."));
  EXPECT_EQ(f.r.err, lost);
  EXPECT_EQ(f.log_body, kNameBlock + kDisconnected + "\n" + report("Unable to commit flash."));
  EXPECT_EQ(count(f.transcript, "shared: wait request fails after 3000 ms (errno 4)"), 1u) << f.transcript;
  EXPECT_EQ(f.r.xml, error_xml("Unable to commit flash."));
  EXPECT_EQ(count(f.transcript, "fw: <- FLASH_END"), 1u);
  EXPECT_EQ(count(f.transcript, "fw: <- RESET"), 0u);
}

// A channel status above 40 from the device's create request is a channel that could not be made.
TEST(SharedDeviceFaults, CreateStatusAboveForty) {
  struct Case {
    long long status;
    std::vector<std::string> args;
  };
  for (const Case& c : {Case{41, {}}, Case{1000, {}}, Case{4294967295LL, {"-d"}}}) {
    const bool query = !c.args.empty();
    Flash f = flash({{"channel", "shared"}, {"shared.faults.create_status", c.status}}, c.args,
                    {{"ZETCITESTFLAG", "1"}});
    const std::string created =
        "ZetCiCreate(Key=0, Handle=0, SendPackets=3, SendPacketSize=4096, RecvPackets=3, RecvPacketSize=4096, "
        "Priority=0, WaitTime=0) = " + std::to_string(static_cast<int>(static_cast<uint32_t>(c.status))) + "\n";
    // The run's end closes the null handle the failed create left.
    const std::string closed = "ZetCiClose( Handle=0) = 0\n";
    if (query) {
      EXPECT_EQ(f.r.status, 0);
      EXPECT_EQ(f.r.out, kBanner + kImageLine + created + harness::component_lines("1.22") + closed);
      EXPECT_EQ(f.r.xml, harness::device_query("1.22"));
      continue;
    }
    EXPECT_EQ(f.r.status, 7) << c.status;
    EXPECT_EQ(f.r.out, kBanner + kImageLine + created + harness::error_lines(kChannelError, "") +
                           harness::component_lines("1.22") + closed)
        << c.status;
    EXPECT_EQ(f.log_body, harness::error_lines(kChannelError, "")) << c.status;
    EXPECT_EQ(f.r.xml, harness::error_results(harness::xml_escaped(kChannelError + " []"))) << c.status;
  }
}

// Creates refused with a status above 40 during the reboot wait are attempts that failed.
TEST(SharedDeviceFaults, CreatesFailingInTheRebootWait) {
  Flash f = flash({{"channel", "shared"},
                   {"shared.faults.create_status", 41},
                   {"shared.faults.create_skip", 1},
                   {"shared.faults.create_count", 2}});
  EXPECT_EQ(f.r.status, 0);
  EXPECT_EQ(f.r.out, kOpening + kUpload + kCommitting + kTimedProgress + kReset + kRebootStart +
                         kStillRebooting + kStillRebooting + "MPX 3 reboot completed.\n");
  EXPECT_EQ(count(f.transcript, "fails with status 41"), 2u);
}

// ---- esx.modules_output: the ESX module listing must print more than 4 bytes to count ----

struct ListingCase {
  const char* name;
  const char* output;
  bool loaded;
};

class EsxModuleListing : public testing::TestWithParam<ListingCase> {};

TEST_P(EsxModuleListing, DirectRun) {
  using namespace direct_run;
  const ListingCase& lc = GetParam();
  Case c(0x200);
  harness::set_key(c.run.machine, "esx.modules_output", lc.output);
  // Only a loaded driver would stop a run that is answered yes; a refused prompt ends the others.
  c.run.input = lc.loaded ? "y\n" : "n\n";
  harness::Result r = c.go();
  const std::string args = harness::expand(kArgs, c.dir.path());
  if (!lc.loaded) {
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, console_head());
    EXPECT_EQ(r.log, log_of(args, "Session cancelled by user.\n"));
    EXPECT_EQ(r.xml, "");
    return;
  }
  const std::string text =
      "kv Starkeep driver \"kvmpx\" is loaded.\n       Run commands \"/etc/init.d/kv-health stop\" and\n"
      "       \"vmkload_mod -u kvmpx\" to unload it and retry.";
  std::string head = console_head();
  head.insert(head.size() - std::string("Continue (y/N)? ").size(),
              "         This operation requires following condition(s) be met:\n"
              "         1. kv Starkeep Driver \"kvmpx\" must be unloaded (it can\n"
              "            be unloaded with commands \"/etc/init.d/kv-health stop\"\n"
              "            and \"vmkload_mod -u kvmpx\".)\n");
  EXPECT_EQ(r.status, 35);
  EXPECT_EQ(r.out, head + direct_run::error_text(text, ""));
  EXPECT_EQ(r.log, log_of(args, error_text(text, "")));
  EXPECT_EQ(r.xml, direct_run::error_xml(text, ""));
}

INSTANTIATE_TEST_SUITE_P(FirmwareKnobs, EsxModuleListing,
                         testing::Values(ListingCase{"Nothing", "", false},
                                         ListingCase{"FourBytesAreAStrayLine", "kvm\n", false},
                                         ListingCase{"FourBytesWithoutALineEnd", "kvmp", false},
                                         ListingCase{"FiveBytesCount", "kvmpx", true},
                                         ListingCase{"FiveLineEndsCount", "\n\n\n\n\n", true}),
                         [](const testing::TestParamInfo<ListingCase>& p) { return std::string(p.param.name); });

// ---- values the simulator cannot model end the run before anything happens ----

struct RefusedCase {
  const char* key;
  nlohmann::json value;
  const char* expected;
};

TEST(FirmwareKnobs, ValuesThatCannotBeModelledAreRefused) {
  const char* progress =
      "a non-empty list whose items are [stage, percent] (each 0 to 255), \"bad\" or \"silent\"";
  const char* lengths = "a non-empty list of reply lengths, each 1 to 4096";
  const RefusedCase cases[] = {
      {"firmware.progress", nlohmann::json::array(), progress},
      {"firmware.progress", "bad", progress},
      {"firmware.progress", {{3, 50, 1}}, progress},
      {"firmware.progress", {{3, 256}}, progress},
      {"firmware.progress", {{-1, 0}}, progress},
      {"firmware.progress", {"good"}, progress},
      {"firmware.reset_reply_ms", -1, "a whole number of milliseconds from 0 to 3600000"},
      {"firmware.reset_reply_ms", "soon", "a whole number of milliseconds from 0 to 3600000"},
      {"firmware.reset_reply_ms", true, "a whole number of milliseconds from 0 to 3600000"},
      {"firmware.reboot_answers_after", 3601, "a whole number of seconds from 0 to 3600"},
      {"firmware.reboot_answers_after", 1.5, "a whole number of seconds from 0 to 3600"},
      {"firmware.info_replies", {64, 4097}, lengths},
      {"firmware.info_replies", {0, 64}, lengths},
      {"firmware.info_replies", 64, lengths},
      {"shared.faults.create_status", 0, "a channel status from 1 to 4294967295"},
      {"shared.faults.create_status", 4294967296LL, "a channel status from 1 to 4294967295"},
      {"shared.faults.wait_errno", 0, "an errno value from 1 to 4095"},
      {"shared.faults.wait_after_ms", -5, "a whole number of milliseconds from 0 to 3600000"},
      {"shared.faults.create_count", -2, "-1 (every create from then on) or a count up to 1000000000"},
      {"esx.modules_output", 5, "a text"},
  };
  for (const RefusedCase& c : cases) {
    harness::Scratch dir;
    dir.write("fw.bin", vida_test::sim_image("1.22", 10000));
    dir.write("zt1.xml", harness::component_xml("1.22"));
    harness::Run run;
    harness::set_key(run.machine, "channel", "shared");
    harness::set_key(run.machine, c.key, c.value);
    run.args = {"-l", "{dir}/run.log"};
    run.input = "y\n";
    run.log_file = "{dir}/run.log";
    harness::Result r = harness::run(dir, run);
    const std::string what = std::string(c.key) + " = " + c.value.dump();
    EXPECT_EQ(r.status, 125) << what;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_EQ(r.err, "flash_mpx3_sim: machine key " + std::string(c.key) + ": expected " + c.expected + "\n") << what;
    EXPECT_FALSE(r.log_exists) << what;
  }
}

// Two keys that describe the same thing differently are not taken together.
TEST(FirmwareKnobs, KeysThatContradictAreRefused) {
  struct Case {
    Keys keys;
    const char* refused;
    const char* other;
  };
  const Case cases[] = {
      {{{"firmware.progress", {{4, 100}}}, {"firmware.stall_stage", 3}}, "firmware.progress", "firmware.stall_stage"},
      {{{"firmware.progress", {{4, 100}}}, {"firmware.flash_fails", true}}, "firmware.progress", "firmware.flash_fails"},
      {{{"firmware.progress", {{4, 100}}}, {"firmware.bad_status", 2}}, "firmware.progress", "firmware.bad_status"},
      {{{"firmware.info_replies", {16}}, {"firmware.short_info", 1}}, "firmware.info_replies", "firmware.short_info"},
      {{{"firmware.reboot_answers_after", 30}, {"firmware.reboot_seconds", 30}}, "firmware.reboot_answers_after",
       "firmware.reboot_seconds"},
      {{{"firmware.reboot_answers_after", 30}, {"firmware.no_reboot", true}}, "firmware.reboot_answers_after",
       "firmware.no_reboot"},
      {{{"esx.modules_output", "kvmpx\n"}, {"vmkload_modules", {"kvmpx"}}}, "esx.modules_output", "vmkload_modules"},
      {{{"shared.faults.wait_errno", 5}, {"channel_faults.wait_errno", 5}}, "shared.faults.wait_errno",
       "channel_faults.wait_errno"},
  };
  for (const Case& c : cases) {
    harness::Scratch dir;
    harness::Run run;
    harness::set_key(run.machine, "channel", "shared");
    for (const auto& [k, v] : c.keys) harness::set_key(run.machine, k, v);
    run.args = {"-s", "-d"};
    harness::Result r = harness::run(dir, run);
    EXPECT_EQ(r.status, 125) << c.refused;
    EXPECT_EQ(r.out, "") << c.refused;
    EXPECT_EQ(r.err, "flash_mpx3_sim: machine key " + std::string(c.refused) + ": expected to be absent when " +
                         c.other + " is given\n");
  }
}

}  // namespace

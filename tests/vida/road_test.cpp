// Whole runs of the default road on the simulated machine: the channel, the management
// commands, the upload, the reboot wait. Console, error stream, log, XML and exit status are
// compared byte for byte.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "harness.h"
#include "tests/vida/images.h"

namespace {

using Machine = nlohmann::json;

using harness::session_log;

// Pieces of the expected console text, joined by the rows below in the order a run prints them; a
// change of wording here moves every row that uses the piece.
const std::string kBanner = harness::kBanner;
const std::string kImageLine = "Firmware image: fw.bin\n";
// 1431655765 is 0x55555555 in decimal, the errcode the packet tests read from a reply area the
// processor never wrote; rows whose exchange was lost show it inside their Failed lines.
const std::string kFill = "1431655765";  // errcode of a reply that never came

std::string current(const std::string& version) { return harness::current_line(version); }
std::string component(const std::string& version) { return harness::component_lines(version); }
// The question ends without a newline, and the answer taken from the row's input does not appear
// in the captured console, so the next expected text starts right after the question mark.
std::string prompt(const std::string& version) {
  return "This operation will update the firmware on the\nMPX 3 in this server with version " + version +
         ".\nContinue (y/N)?";
}
// Everything a console shows before the upload, for an image of version `to` over 1.20.
std::string opening(const std::string& to) {
  // The current version carries a leading space because a one-digit major is padded with one;
  // QueryTwoDigitMajor expects 10.00 with no space in front.
  return kBanner + kImageLine + current(" 1.20") + component(to) + prompt(to);
}

// The upload of the 10000-byte image: three chunks.
const std::string kUpload =
    "Current firmware is 1.20 (Oct 01 2015 12:00:00)\n"
    "Firmware image is 0x2710(10000) bytes\n"
    "   40 percent of firmware sent.\r   80 percent of firmware sent.\r  100 percent of firmware sent.\r";
const std::string kCommitting = "Committing to flash part...        \n******** DO NOT INTERRUPT! ********\n";
// Validation 2 s and programming 3 s, polled once a second from the commit's reply on.
const std::string kProgress =
    "Validating firmware image...  25 percent completed. | \r"
    "Validating firmware image...  75 percent completed. / \r"
    "Flashing is underway...  16 percent programmed. -     \r"
    "Flashing is underway...  50 percent programmed. \\     \r"
    "Flashing is underway...  83 percent programmed. |     \r"
    "Flashing completed.                                   \r\n";
const std::string kReset = "\rAttempting to reset device.      \r\nSucceeded.\n";
// Printed on its own when spinner frames come between it and the completion line, or when no
// completion comes, as in SlowInfoReplyArrivesDuringTheFifthPoll and
// RebootTimesOutButTheFlashStands.
const std::string kRebootStart =
    "***** MPX 3 reboot in progress (may take up to 60 seconds.)\n***** Please ignore console messages, if any.\n";
const std::string kRebooted = kRebootStart + "MPX 3 reboot completed.\n";
// The whole console after the prompt for a successful 10000-byte flash; rows that fail later reuse
// its leading pieces up to the point of failure.
const std::string kFlashed = kUpload + kCommitting + kProgress + kReset + kRebooted;

// Console marker of a failed step, the step number first and then a detail: failed(2, "12") gives
// a line reading Failed(2-12)! between newlines.
std::string failed(int step, const std::string& detail) {
  return "\nFailed(" + std::to_string(step) + "-" + detail + ")!\n";
}
// The error line of the console and the log: report(kStartError) gives ERROR: Unable to start
// flash. [fw.bin] between newlines. Errors that name something other than the image, such as the
// downgrade refusal, are written out in full in the rows.
std::string report(const std::string& text) { return "\nERROR: " + text + " [fw.bin]\n"; }
const std::string kStartError = "Unable to start flash.";

// The log's name block followed by one blank line, which separates it from whatever the run logs
// next.
std::string name_block(const std::string& from, const std::string& to, const std::string& action) {
  return harness::name_block(from, to, action) + "\n";
}
const std::string kDone = "Installation was completed successfully.\n";

const std::string kSuccessXml = harness::success_results();
// The XML of an error raised after the processor's information was read, so it carries the
// machine's serial SIM0000001; rows that fail before that read call harness::error_results without
// a serial.
std::string error_xml(const std::string& message) {
  return harness::error_results(message + " [fw.bin]", "SIM0000001");
}

// The expected device-query XML for the 1.22 component; `installed` keeps the console's padding,
// as in " 1.20".
std::string query(const std::string& installed, const std::string& action) {
  return harness::device_query("1.22", installed, action);
}

// Debug lines of the device lookup on the default machine.
const std::string kPciDebug = harness::pci_init_debug() + harness::pci_subsystem_debug() + "Found MPX3!\n";
// The environment that turns on debug output; the three rows that pass it also expect
// debug_opening in place of opening.
const std::vector<std::pair<std::string, std::string>> kDebug = {{"ZIVURIVIVEZOZED", "1"}};

// With debug output the device lookup lines come right after the banner, ahead of the image line,
// and ESX adds its own line; the rows using it all flash version 1.22.
std::string debug_opening(bool esx) {
  return kBanner + kPciDebug + kImageLine + (esx ? "Running on VMWare ESX 4.x.\n" : "") +
         "ZetCiInitialize returns 0.\n" + current(" 1.20") + component("1.22") + prompt("1.22");
}
// One progress poll as debug output shows it: the status packet's line, then the usual progress
// text; debug_poll(3, 3, line) reports flash_stage=3 and flash_state=3.
std::string debug_poll(int stage, int state, const std::string& line) {
  return "\nVIDA_8050 VIDA_MPX3_FLASH_STATUS errcode=0. rpkt_size=192, flash_stage=" + std::to_string(stage) +
         ", flash_state=" + std::to_string(state) + "\n" + line;
}
// The wait spinner, cycling through the four characters of the literal, each followed by a
// carriage return, so spinner(5) starts over with | on its fifth frame. Frame counts match the
// packet tests' deadlines of a 10 s wait and then 2 s polls: 18 frames for the 46 s of an
// unanswered information request (10 + 18 × 2) and 58 for the 126 s of a commit.
std::string spinner(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string(1, "|/-\\"[i % 4]) + "\r";
  return out;
}

// The machine of every case: the default machine with quick stages; `keys` on top.
Machine machine(std::vector<std::pair<std::string, nlohmann::json>> keys = {}) {
  // Every row starts from the default machine on the nodes channel with a 2 s validation, 3 s
  // programming and a 500 ms commit, which yields kProgress's six polls; `keys` are set
  // afterwards, so a row's own value overrides these, as program_seconds 20000 does in
  // AProcessorThatStopsIsGivenUp.
  Machine m = harness::default_machine();
  harness::set_key(m, "channel", "nodes");
  harness::set_key(m, "firmware.validate_seconds", 2);
  harness::set_key(m, "firmware.program_seconds", 3);
  harness::set_key(m, "firmware.commit_ms", 500);
  for (auto& [k, v] : keys) harness::set_key(m, k, v);
  return m;
}

// Rows are brace-initialized by position, so the field order is part of every row: a row that sets
// size also spells out version, input and env before it, as the image-size rows do.
struct Case {
  const char* name;
  std::vector<std::string> args;  // the log and output options are added
  Machine machine;
  std::string out;
  std::string err;
  int status;
  std::string log_body;  // between the engine line and the footer
  std::string xml;
  // The value "foreign" makes WholeRun write a filler image instead, paired with a 1.22 component
  // file.
  std::string version = "1.22";  // of the component XML and the image
  const char* input = "y\n";
  std::vector<std::pair<std::string, std::string>> env = {};
  // Below 64 bytes sim_image cannot build a valid image, so WholeRun writes that many 'x' bytes;
  // the empty-image row, with 0, is the one that takes this path.
  size_t size = 10000;  // of the image
};

// Builds the DefaultRoad table: each row names its machine keys and the exact console, error
// stream, status, log body and XML, made from the pieces above and the local strings built here.
std::vector<Case> cases() {
  const std::string upgrade = name_block(" 1.20", "1.22", "upgrade");
  const std::string to_110 = name_block(" 1.20", "1.10", "downgrade");
  const std::string same = name_block(" 1.20", "1.20", "rewrite");
  const std::string flashed_log = upgrade + kDone;
  const std::string cancelled = upgrade + "Session cancelled by user.\n";
  // One unusable progress reply: the console ends it with a carriage return so the next one
  // overwrites it, while the log version below also ends each with a newline.
  const std::string unusable = "\nFailed to retrieve flashing progress, retrying...  \r";
  std::string ten_unusable;
  for (int i = 0; i < 10; ++i) ten_unusable += unusable;
  std::string ten_unusable_log;
  for (int i = 0; i < 10; ++i) ten_unusable_log += unusable + "\n";
  // Error-stream text of one lost send followed by a recreated channel;
  // EverySendFailsGivesUpAfterFiveSends expects four of these and then a fifth lost send with no
  // retry.
  const std::string reset_on_send = "\nSending packet Failed(38)!\nChannel reset on send (38). Re-trying... Succeeded!\n";

  const std::string no_info = "Unable to obtain current MPX firmware version and/or serial number.";
  const std::string monitor =
      "KV IPMI based System Health Monitor (kvasmlited) is running.\n       Run command \"/etc/init.d/kv-health "
      "stop\" to stop it and retry.";
  // On ESX with debug output the commit waits for its reply instead of spinning, and each poll
  // line comes with its packet's stage and state: 2 beside validation, 3 beside programming, 4 and
  // 7 beside completion.
  const std::string debug_flash =
      kUpload + kCommitting + "(VMWare4) Waiting for FLASH_COMMIT response!\n" +
      "======== VIDA_MPX3_FLASH_COMMIT takes 0 seconds.\n" +
      debug_poll(2, 3, "Validating firmware image...  25 percent completed. | \r") +
      debug_poll(2, 3, "Validating firmware image...  75 percent completed. / \r") +
      debug_poll(3, 3, "Flashing is underway...  16 percent programmed. -     \r") +
      debug_poll(3, 3, "Flashing is underway...  50 percent programmed. \\     \r") +
      debug_poll(3, 3, "Flashing is underway...  83 percent programmed. |     \r") +
      debug_poll(4, 7, "Flashing completed.                                   \r\n") + kReset + kRebooted;
  // The end of a run whose commit is never answered; %s stands for the seconds the commit took and
  // is filled in by commit_silent.
  const std::string commit_silent_tail =
      "Channel Interface call status: FIFO empty.\n======== VIDA_MPX3_FLASH_COMMIT takes %s seconds.\n"
      "ERROR: received errcode 21\n" + failed(5, "21") + report("Unable to commit flash.");
  // Replaces the first %s only: commit_silent("125") gives the ESX tail and commit_silent("126")
  // the Linux one, whose deadline is a second longer.
  auto commit_silent = [&](const char* seconds) {
    std::string t = commit_silent_tail;
    return t.replace(t.find("%s"), 2, seconds);
  };
  // ESX prints this instead of spinner frames when an information request goes unanswered;
  // EsxInfoNeverAnswered expects it twice, once for each of the run's two information requests.
  const std::string esx_info_lost =
      "\nReceiving reply on VMWare ESX 4.x Failed(21)!\n\nChannel Interface transactions (VMWare ESX 4.x) returns 21!\n";

  // Rows are grouped by the comments inside; each name becomes a test name through
  // INSTANTIATE_TEST_SUITE_P, so names must stay unique and use only letters, digits and
  // underscores.
  return {
      // ---- the three actions and their permissions ----
      {"Upgrade", {}, machine(), opening("1.22") + kFlashed, "", 0, flashed_log, kSuccessXml},
      // Nodes without poll support: every wait, the commit's included, lasts as long as it says
      // (a 13-second commit, programming done by its reply), and the reset's reply is not missed.
      {"UpgradeOverNodesWithoutPoll", {}, machine({{"channel_faults.no_poll", true}, {"firmware.commit_ms", 13000}}),
       opening("1.22") + kUpload + kCommitting + "|\r" + "Flashing completed.                                   \r\n" +
           kReset + kRebooted,
       "", 0, flashed_log,
       kSuccessXml},
      {"UpgradeOverTheSharedDevice", {}, machine({{"channel", "shared"}}), opening("1.22") + kFlashed, "", 0,
       flashed_log, kSuccessXml},
      {"UpgradeAnsweredWithUpperCaseY", {}, machine(), opening("1.22") + kFlashed, "", 0, flashed_log,
       kSuccessXml, "1.22", "Y and more\n"},
      {"DowngradeRefused", {}, machine(), kBanner + kImageLine + current(" 1.20") + component("1.10") +
           "\nERROR: Cannot write older firmware version. [downgrade  1.20=>1.10]\n",
       "", 3, to_110 + "\nERROR: Cannot write older firmware version. [downgrade  1.20=>1.10]\n",
       harness::error_results("Cannot write older firmware version. [downgrade  1.20=&gt;1.10]", "SIM0000001"),
       "1.10"},
      {"DowngradeAllowed", {"-g"}, machine(), opening("1.10") + kFlashed, "", 0, to_110 + kDone, kSuccessXml, "1.10"},
      {"DowngradeForced", {"-f"}, machine(), opening("1.10") + kFlashed, "", 0, to_110 + kDone, kSuccessXml, "1.10"},
      {"RewriteRefused", {}, machine(), kBanner + kImageLine + current(" 1.20") + component("1.20") +
           "\nERROR: Cannot write same firmware version. [rewrite  1.20=>1.20]\n",
       "", 2, same + "\nERROR: Cannot write same firmware version. [rewrite  1.20=>1.20]\n",
       harness::error_results("Cannot write same firmware version. [rewrite  1.20=&gt;1.20]", "SIM0000001"),
       "1.20"},
      {"RewriteAllowed", {"-e"}, machine(), opening("1.20") + kFlashed, "", 0, same + kDone, kSuccessXml, "1.20"},
      {"RewriteForced", {"-f"}, machine(), opening("1.20") + kFlashed, "", 0, same + kDone, kSuccessXml, "1.20"},
      {"DowngradeNeedsMoreThanRewrite", {"-e"}, machine(), kBanner + kImageLine + current(" 1.20") +
           component("1.10") + "\nERROR: Cannot write older firmware version. [downgrade  1.20=>1.10]\n",
       "", 3, to_110 + "\nERROR: Cannot write older firmware version. [downgrade  1.20=>1.10]\n",
       harness::error_results("Cannot write older firmware version. [downgrade  1.20=&gt;1.10]", "SIM0000001"),
       "1.10"},
      {"Silent", {"-s"}, machine(), "", "", 0, flashed_log, kSuccessXml},

      // ---- the prompt refused ----
      {"PromptNo", {}, machine(), opening("1.22"), "", 5, cancelled, "", "1.22", "n\n"},
      {"PromptEmptyLine", {}, machine(), opening("1.22"), "", 5, cancelled, "", "1.22", "\n"},
      {"PromptEndOfInput", {}, machine(), opening("1.22"), "", 5, cancelled, "", "1.22", ""},
      {"PromptYesLater", {}, machine(), opening("1.22"), "", 5, cancelled, "", "1.22", " y\n"},

      // ---- the device query over a working channel ----
      {"Query", {"-d"}, machine(), kBanner + kImageLine + current(" 1.20") + component("1.22"), "", 0,
       upgrade + "Writing device query to {dir}/out.xml\n", query(" 1.20", "upgrade")},
      {"QueryShowsOddMajorPadding", {"-d"}, machine({{"firmware.version", "1.05"}}),
       kBanner + kImageLine + current(" 1.05") + component("1.22"), "", 0,
       name_block(" 1.05", "1.22", "upgrade") + "Writing device query to {dir}/out.xml\n", query(" 1.05", "upgrade")},
      {"QueryTwoDigitMajor", {"-d"}, machine({{"firmware.version", "10.00"}}),
       kBanner + kImageLine + current("10.00") + component("1.22"), "", 0,
       name_block("10.00", "1.22", "downgrade") + "Writing device query to {dir}/out.xml\n",
       query("10.00", "downgrade")},

      // ---- the processor refuses ----
      {"StartRefused", {}, machine({{"firmware.refuse_start", 9}}),
       opening("1.22") + failed(1, "9") + report(kStartError), "", 7, upgrade + report(kStartError),
       error_xml(kStartError)},
      {"ChunkRefused", {}, machine({{"firmware.refuse_chunk", 2}, {"firmware.refuse_chunk_errcode", 12}}),
       opening("1.22") + "Current firmware is 1.20 (Oct 01 2015 12:00:00)\nFirmware image is 0x2710(10000) bytes\n"
           "   40 percent of firmware sent.\r" + failed(2, "12") + report(kStartError),
       "", 7, upgrade + report(kStartError), error_xml(kStartError)},
      {"LastChunkAnsweredMinusOneIsAccepted", {},
       machine({{"firmware.refuse_chunk", 3}, {"firmware.refuse_chunk_errcode", "0xFFFFFFFF"}}),
       opening("1.22") + kFlashed, "", 0, flashed_log, kSuccessXml},
      {"CommitRefused", {}, machine({{"firmware.refuse_commit", 4}}),
       opening("1.22") + kUpload + kCommitting + "ERROR: received errcode 4\n" + failed(5, "4") +
           report("Unable to commit flash."),
       "", 7, upgrade + report("Unable to commit flash."), error_xml("Unable to commit flash.")},
      {"CommitRefusedSilently", {"-s"}, machine({{"firmware.refuse_commit", 4}}), "ERROR: received errcode 4\n", "",
       7, upgrade + report("Unable to commit flash."), error_xml("Unable to commit flash.")},
      {"FlashFails", {}, machine({{"firmware.flash_fails", true}}),
       opening("1.22") + kUpload + kCommitting +
           "Validating firmware image...  25 percent completed. | \r"
           "Validating firmware image...  75 percent completed. / \r"
           "Flashing is underway...  16 percent programmed. -     \r"
           "Flashing failed!                                      \r\n" +
           failed(6, "5") + report("Encountered error during flash. Please try again and do NOT reset MPX."),
       "", 7, upgrade + report("Encountered error during flash. Please try again and do NOT reset MPX."),
       error_xml("Encountered error during flash. Please try again and do NOT reset MPX.")},
      {"ForeignImageFailsValidation", {}, machine(),
       opening("1.22") + kUpload + kCommitting +
           "Validating firmware image...  25 percent completed. | \r"
           "Validating firmware image...  75 percent completed. / \r"
           "Flashing failed!                                      \r\n" +
           failed(6, "5") + report("Encountered error during flash. Please try again and do NOT reset MPX."),
       "", 7, upgrade + report("Encountered error during flash. Please try again and do NOT reset MPX."),
       error_xml("Encountered error during flash. Please try again and do NOT reset MPX."), "foreign"},
      {"TenUnusableProgressRepliesAreForgiven", {},
       machine({{"firmware.bad_status", 10}, {"firmware.bad_status_errcode", 6}}),
       opening("1.22") + kUpload + kCommitting + ten_unusable + "Flashing completed.                                   \r\n" +
           kReset + kRebooted,
       "", 0, upgrade + ten_unusable_log + kDone, kSuccessXml},
      {"ElevenShortProgressRepliesAbort", {}, machine({{"firmware.bad_status", 11}}),
       opening("1.22") + kUpload + kCommitting + ten_unusable + failed(7, "0") + report(kStartError), "", 7,
       upgrade + ten_unusable_log + "\nFailed to retrieve flashing progress, aborting...  \r\n" + report(kStartError),
       error_xml(kStartError)},
      {"ResetRefused", {}, machine({{"firmware.refuse_reset", 3}}),
       opening("1.22") + kUpload + kCommitting + kProgress + "\rAttempting to reset device.      \r\nFailed(10:3)!\n" +
           report("Unable to reset MPX after flash."),
       "", 7, upgrade + report("Unable to reset MPX after flash."), error_xml("Unable to reset MPX after flash.")},
      {"ResetNeverAnswered", {}, machine({{"firmware.silent_command", "reset"}}),
       opening("1.22") + kUpload + kCommitting + kProgress + "\rAttempting to reset device.      \r\nFailed(10:" +
           kFill + ")!\n" + report("Unable to reset MPX after flash."),
       "\nChannel Interface transactions (Linux) returns 21!\n", 7, upgrade + report("Unable to reset MPX after flash."),
       error_xml("Unable to reset MPX after flash.")},

      // ---- the channel ----
      {"ChannelResetOnSendRecovers", {}, machine({{"firmware.drop_send", 5}}), opening("1.22") + kFlashed,
       reset_on_send, 0, flashed_log, kSuccessXml},
      {"ChannelResetOnReceiveFailsTheChunk", {}, machine({{"firmware.drop_recv", 5}}),
       opening("1.22") + "Current firmware is 1.20 (Oct 01 2015 12:00:00)\nFirmware image is 0x2710(10000) bytes\n"
           "   40 percent of firmware sent.\rChannel Interface call status: Channel disconnected.\n" +
           failed(2, kFill) + report(kStartError),
       "Channel reset on receive (38). Re-trying... Succeeded!\n\nChannel Interface transactions (Linux) returns 38!\n",
       7, upgrade + "Channel Interface call status: Channel disconnected.\n\n" + report(kStartError),
       error_xml(kStartError)},
      {"EverySendFailsGivesUpAfterFiveSends", {},
       machine({{"firmware.drop_send", 4}, {"firmware.drop_send_count", 5}}),
       opening("1.22") + "Current firmware is 1.20 (Oct 01 2015 12:00:00)\nFirmware image is 0x2710(10000) bytes\n"
           "Channel Interface call status: Channel disconnected.\n" + failed(2, kFill) + report(kStartError),
       reset_on_send + reset_on_send + reset_on_send + reset_on_send +
           "\nSending packet Failed(38)!\n\nChannel Interface transactions (Linux) returns 38!\n",
       7, upgrade + "Channel Interface call status: Channel disconnected.\n\n" + report(kStartError),
       error_xml(kStartError)},
      {"SilentFailingExchangesPrintNothing", {"-s"},
       machine({{"firmware.drop_send", 3}, {"firmware.drop_recv", 4}, {"firmware.refuse_start", 0}}), "", "", 7,
       upgrade + "Channel Interface call status: Channel disconnected.\n\n" + report(kStartError),
       error_xml(kStartError)},
      {"FifoFullFailsTheCommandWithoutReset", {}, machine({{"firmware.fifo_full", 3}}),
       opening("1.22") + "Channel Interface call status: FIFO full.\n" + failed(1, "20") + report(kStartError),
       "\nSending packet Failed(20)!\n\nChannel Interface transactions (Linux) returns 20!\n", 7,
       upgrade + "Channel Interface call status: FIFO full.\n\n" + report(kStartError), error_xml(kStartError)},

      {"ChannelRecreateFails", {},
       machine({{"firmware.drop_send", 3}, {"channel_faults.open_errno", 13}, {"channel_faults.open_skip", 1}}),
       opening("1.22") + "Channel Interface call status: Channel disconnected.\n" + failed(1, "38") + report(kStartError),
       "\nSending packet Failed(38)!\nChannel reset on send (38). Re-trying... Channel re-create Failed(1:38)!\n"
       "\nChannel Interface transactions (Linux) returns 38!\n",
       7, upgrade + "Channel Interface call status: Channel disconnected.\n\n" + report(kStartError),
       error_xml(kStartError)},
      {"InfoNeverAnswered", {}, machine({{"firmware.silent_command", "get_info"}}),
       kBanner + kImageLine + spinner(18) + "Channel Interface call status: FIFO empty.\n" + spinner(18) +
           "Channel Interface call status: FIFO empty.\n\nERROR: " + no_info + " []\n",
       "\nChannel Interface transactions (Linux) returns 21!\n\nChannel Interface transactions (Linux) returns 21!\n", 7,
       "Channel Interface call status: FIFO empty.\n\nChannel Interface call status: FIFO empty.\n\n\nERROR: " +
           no_info + " []\n",
       harness::error_results(no_info + " []")},

      {"SlowInfoReplyArrivesDuringTheFifthPoll", {}, machine({{"firmware.info_ms", 19000}}),
       kBanner + kImageLine + spinner(4) + spinner(4) + current(" 1.20") + component("1.22") + prompt("1.22") +
           kUpload + kCommitting + kProgress + kReset + kRebootStart + spinner(4) + "MPX 3 reboot completed.\n",
       "", 0, flashed_log, kSuccessXml},

      // ---- VMware ESX ----
      {"EsxHealthMonitorRunning", {}, machine({{"channel", "esx"}, {"health_monitor", true}}),
       kBanner + kImageLine + "\nERROR: " + monitor + " []\n", "", 34, "\nERROR: " + monitor + " []\n",
       harness::error_results("KV IPMI based System Health Monitor (kvasmlited) is running.&#10;       Run command "
                              "&quot;/etc/init.d/kv-health stop&quot; to stop it and retry. []")},
      {"MonitorMattersOnlyOnEsx", {}, machine({{"health_monitor", true}}), opening("1.22") + kFlashed, "", 0,
       flashed_log, kSuccessXml},
      {"EsxFlashWithDebugLines", {}, machine({{"channel", "esx"}}), debug_opening(true) + debug_flash, "", 0,
       flashed_log, kSuccessXml, "1.22", "y\n", kDebug},
      {"EsxCommitDeadlineIs125Seconds", {}, machine({{"channel", "esx"}, {"firmware.silent_command", "commit"}}),
       debug_opening(true) + kUpload + kCommitting + "(VMWare4) Waiting for FLASH_COMMIT response!\n" +
           commit_silent("125"),
       "\nReceiving reply on VMWare ESX 4.x Failed(21)!\n\nChannel Interface transactions (VMWare ESX 4.x) returns 21!\n",
       7, upgrade + "Channel Interface call status: FIFO empty.\n\n" + report("Unable to commit flash."),
       error_xml("Unable to commit flash."), "1.22", "y\n", kDebug},
      {"LinuxCommitDeadlineIs126Seconds", {}, machine({{"firmware.silent_command", "commit"}}),
       debug_opening(false) + kUpload + kCommitting + spinner(58) + commit_silent("126"),
       "\nChannel Interface transactions (Linux) returns 21!\n", 7,
       upgrade + "Channel Interface call status: FIFO empty.\n\n" + report("Unable to commit flash."),
       error_xml("Unable to commit flash."), "1.22", "y\n", kDebug},
      {"EsxInfoNeverAnswered", {}, machine({{"channel", "esx"}, {"firmware.silent_command", "get_info"}}),
       kBanner + kImageLine + "Channel Interface call status: FIFO empty.\n" +
           "Channel Interface call status: FIFO empty.\n\nERROR: " + no_info + " []\n",
       esx_info_lost + esx_info_lost, 7,
       "Channel Interface call status: FIFO empty.\n\nChannel Interface call status: FIFO empty.\n\n\nERROR: " +
           no_info + " []\n",
       harness::error_results(no_info + " []")},

      // ---- image sizes ----
      {"ImageOfOneFullChunk", {}, machine(),
       opening("1.22") + "Current firmware is 1.20 (Oct 01 2015 12:00:00)\nFirmware image is 0xfd0(4048) bytes\n"
           "  100 percent of firmware sent.\r" + kCommitting + kProgress + kReset + kRebooted,
       "", 0, flashed_log, kSuccessXml, "1.22", "y\n", {}, 4048},
      {"ImageOneByteOverAChunk", {}, machine(),
       opening("1.22") + "Current firmware is 1.20 (Oct 01 2015 12:00:00)\nFirmware image is 0xfd1(4049) bytes\n"
           "   99 percent of firmware sent.\r  100 percent of firmware sent.\r" + kCommitting + kProgress + kReset +
           kRebooted,
       "", 0, flashed_log, kSuccessXml, "1.22", "y\n", {}, 4049},
      // An empty image would be committed as nothing, and the processor's refusal of it taken
      // for a failed flash that must not be reset: it is refused before the flash session.
      {"EmptyImageIsRefusedBeforeTheFlashSession", {}, machine(),
       kBanner + kImageLine + current(" 1.20") + component("1.22") +
           "\nERROR: Unable to open firmware image file. [fw.bin is empty.]\n",
       "", 15, upgrade + "\nERROR: Unable to open firmware image file. [fw.bin is empty.]\n",
       harness::error_results("Unable to open firmware image file. [fw.bin is empty.]", "SIM0000001"), "1.22", "y\n",
       {}, 0},
      {"SerialOfTwentyCharacters", {"-d"}, machine({{"firmware.serial", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"}}),
       kBanner + kImageLine + harness::current_line(" 1.20", "ABCDEFGHIJKLMNOPQRST") +
           component("1.22"),
       "", 0,
       "Name:            ABCDEFGHIJKLMNOPQRST\nNew Version:     1.22\nCurrent Version:  1.20\n"
       "Action:          upgrade\n\nWriting device query to {dir}/out.xml\n",
       [] {
         // This row's query XML carries the machine's serial cut to its first 20 characters where
         // the default SIM0000001 stood; 10 is the length of that default.
         std::string q = query(" 1.20", "upgrade");
         return q.replace(q.find("SIM0000001"), 10, "ABCDEFGHIJKLMNOPQRST");
       }()},

      // ---- the reboot wait ----
      {"RebootTimesOutButTheFlashStands", {}, machine({{"firmware.no_reboot", true}}),
       opening("1.22") + kUpload + kCommitting + kProgress + kReset + kRebootStart +
           "|\r/\r-\r\\\r|\r/\r-\r\\\r|\r/\r-\r\\\r|\r/\r-\r\\\r|\r/\r" +
           "MPX 3 still rebooting. Try again...\nTimeout! (Not fatal)\n",
       "\nChannel Interface transactions (Linux) returns 21!\n", 0, flashed_log, kSuccessXml},
  };
}

// Lets googletest print a row by its name in failure messages instead of dumping the struct's
// bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DefaultRoad : public testing::TestWithParam<Case> {};

TEST_P(DefaultRoad, WholeRun) {
  const Case& c = GetParam();
  harness::Scratch dir;
  // The image follows the row: a filler of the row's size for "foreign", plain 'x' bytes below
  // sim_image's 64-byte minimum, otherwise a valid image of the row's version and size.
  std::string image = c.version == "foreign" ? harness::filler_image(c.size)
                     : c.size < 64             ? std::string(c.size, 'x')
                                               : vida_test::sim_image(c.version.c_str(), c.size);
  dir.write("fw.bin", image);
  // A foreign image is paired with a 1.22 component so the run sees an upgrade, goes on to flash,
  // and only the processor's validation rejects it.
  dir.write("zt1.xml", harness::component_xml(c.version == "foreign" ? "1.22" : c.version));
  harness::Run run;
  run.args = c.args;
  // The log and XML options go after the row's own options; {dir} stays literal in the rows, and
  // harness::expand puts the scratch path in before each comparison.
  run.args.insert(run.args.end(), {"-l", "{dir}/run.log", "-o", "{dir}/out.xml"});
  run.machine = c.machine;
  run.env = c.env;
  run.input = c.input;
  run.log_file = "{dir}/run.log";
  run.xml_file = "{dir}/out.xml";
  harness::Result r = harness::run(dir, run);
  // The options as the log records them, each after a space, so session_log can rebuild the
  // expected log around the row's body.
  std::string params;
  for (const std::string& a : run.args) params += " " + a;
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, harness::expand(c.out, dir.path()));
  // The error stream is compared without expansion: no row's expected error text holds {dir}.
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.log, harness::expand(session_log(params, c.log_body), dir.path()));
  EXPECT_EQ(r.xml, harness::expand(c.xml, dir.path()));
  // The lint runs for every row, rows that expect no XML included.
  EXPECT_EQ(harness::xml_lint(r.xml), "");
}

// The name generator turns each row's name into its test name, as in
// Table/DefaultRoad.WholeRun/Upgrade.
INSTANTIATE_TEST_SUITE_P(Table, DefaultRoad, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// Counts occurrences, overlapping ones included, since each search resumes one byte after the last
// hit: count("aaa", "aa") is 2, and text without a match gives 0.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// What the processor programmed outlives the run: the next query reads the new version back,
// and the transcript holds every command with its reply.
TEST(DefaultRoadState, QueryAfterFlashShowsTheNewVersion) {
  harness::Scratch dir;
  dir.write("fw.bin", vida_test::sim_image("1.22", 10000));
  dir.write("zt1.xml", harness::component_xml("1.22"));
  harness::Run run;
  run.machine = machine();
  // The machine's state lives in this folder for both runs, so the second run talks to the
  // processor the first one programmed.
  run.state_dir = "{dir}/state";
  run.args = {"-s", "-l", ""};
  ASSERT_EQ(harness::run(dir, run).status, 0);
  std::string transcript = dir.read("state/transcript.log");
  // info twice, start, three chunks, commit, six polls, end, reset; info once after the reboot
  EXPECT_EQ(count(transcript, "fw: <- "), 16u);
  EXPECT_EQ(count(transcript, "fw: -> FLASH_DATA"), 3u);
  EXPECT_EQ(count(transcript, "fw: -> "), 16u);
  EXPECT_EQ(count(transcript, "fw: up, version 1.22"), 1u);
  // No staging file is left in the state folder once the flash is done.
  EXPECT_FALSE(dir.exists("state/flash-staging.bin"));

  // The second run only queries; with 1.22 installed and a 1.22 component, the action is rewrite.
  run.args = {"-d", "-l", ""};
  harness::Result r = harness::run(dir, run);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, query(" 1.22", "rewrite"));
}

// An image that cannot be read to its end is never sent. The flasher's own memory file is a
// regular file of no length whose reads fail.
TEST(DefaultRoadState, UnreadableImageIsNotSent) {
  harness::Scratch dir;
  ASSERT_EQ(::symlink("/proc/self/mem", dir.file("fw.bin").c_str()), 0);
  dir.write("zt1.xml", harness::component_xml("1.22"));
  harness::Run run;
  run.machine = machine();
  run.state_dir = "{dir}/state";
  run.args = {"-l", ""};
  run.input = "y\n";
  harness::Result r = harness::run(dir, run);
  // Status 15 and the empty-image message match EmptyImageIsRefusedBeforeTheFlashSession, and the
  // transcript shows no flash session started.
  EXPECT_EQ(r.status, 15);
  EXPECT_TRUE(r.out.ends_with("\nERROR: Unable to open firmware image file. [fw.bin is empty.]\n")) << r.out;
  EXPECT_EQ(count(dir.read("state/transcript.log"), "FLASH_START"), 0u);
}

// The share sent stays right for images whose byte count times 100 no longer fits 32 bits.
TEST(DefaultRoadState, PercentSentBeyond41MiB) {
  harness::Scratch dir;
  // 42 MiB is 44040192 bytes; times 100 that makes 4404019200, above the 4294967296 values that 32
  // bits can hold.
  dir.write("fw.bin", vida_test::sim_image("1.22", 42u << 20));
  dir.write("zt1.xml", harness::component_xml("1.22"));
  harness::Run run;
  run.machine = machine();
  run.args = {"-l", ""};
  run.input = "y\n";
  harness::Result r = harness::run(dir, run);
  EXPECT_EQ(r.status, 0);
  const std::string tail = " percent of firmware sent.\r";
  int last = -1;
  size_t lines = 0;
  for (size_t at = r.out.find(tail); at != std::string::npos; at = r.out.find(tail, at + 1)) {
    // The percentage is printed in three columns before the tail, as in " 40"; stoi skips the
    // leading spaces.
    int percent = std::stoi(r.out.substr(at - 3, 3));
    // Each percentage must be at least the one printed before it.
    EXPECT_GE(percent, last) << "after " << lines << " chunks";
    last = percent;
    ++lines;
  }
  // One progress line per chunk: (44040192 + 4047) / 4048 rounds up to 10880 chunks of up to 4048
  // bytes, the last one holding 2000.
  EXPECT_EQ(lines, ((42u << 20) + 4047) / 4048);
  EXPECT_EQ(last, 100);
}

// A channel that cannot be created again is tried exactly seven times within the budget.
TEST(DefaultRoadState, RecreateGivesUpAfterSevenCreates) {
  harness::Scratch dir;
  dir.write("fw.bin", vida_test::sim_image("1.22", 10000));
  dir.write("zt1.xml", harness::component_xml("1.22"));
  harness::Run run;
  // The same keys as the ChannelRecreateFails row, whose console shows the third send lost and the
  // channel re-create failing.
  run.machine =
      machine({{"firmware.drop_send", 3}, {"channel_faults.open_errno", 13}, {"channel_faults.open_skip", 1}});
  run.state_dir = "{dir}/state";
  run.args = {"-s", "-l", ""};
  EXPECT_EQ(harness::run(dir, run).status, 7);
  // Seven failed creates are recorded in the transcript before the run ends with status 7.
  EXPECT_EQ(count(dir.read("state/transcript.log"), "fails (errno 13)"), 7u);
}

}  // namespace

namespace {

// A run's result together with the transcript the simulator left in its state folder.
struct PollRun {
  harness::Result r;
  std::string transcript;
};

// Flashes the usual 10000-byte 1.22 image over 1.20 with the answer y on machine(keys), so the
// caller's keys override the quick stages; the state folder is kept so the transcript can be read
// after the run.
PollRun flash_with(std::vector<std::pair<std::string, nlohmann::json>> keys) {
  harness::Scratch dir;
  dir.write("fw.bin", vida_test::sim_image("1.22", 10000));
  dir.write("zt1.xml", harness::component_xml("1.22"));
  harness::Run run;
  run.machine = machine(std::move(keys));
  run.state_dir = "{dir}/state";
  run.args = {"-l", "{dir}/run.log", "-o", "{dir}/out.xml"};
  run.input = "y\n";
  run.log_file = "{dir}/run.log";
  run.xml_file = "{dir}/out.xml";
  PollRun p{harness::run(dir, run), ""};
  p.transcript = dir.read("state/transcript.log");
  return p;
}

// 99 percent is not the end: a processor that shows it for a few seconds is still programming,
// and is polled on until it reports completion; only then is it reset.
TEST(ProgressPolling, NinetyNinePercentIsPolledOn) {
  // The programming stage stands at 99 percent for 4 seconds before it moves on.
  PollRun p = flash_with({{"firmware.stall_stage", 3}, {"firmware.stall_percent", 99}, {"firmware.stall_seconds", 4}});
  EXPECT_EQ(p.r.status, 0);
  const std::string at99 = "Flashing is underway...  99 percent programmed.";
  // With polls once a second, a 4 s stall shows at least three 99-percent lines.
  EXPECT_GE(count(p.r.out, at99), 3u) << p.r.out;
  // The last 99-percent line comes before completion, completion before the reset attempt, and in
  // the transcript the programmed version before the reset command.
  EXPECT_LT(p.r.out.rfind(at99), p.r.out.find("Flashing completed."));
  EXPECT_LT(p.r.out.find("Flashing completed."), p.r.out.find("Attempting to reset device."));
  EXPECT_LT(p.transcript.find("fw: programmed version 1.22"), p.transcript.find("fw: <- RESET"));
}

// A processor that stops making progress is given up after 300 seconds without a change, or
// after 7200 seconds in all however its figures move: the upload fails as a flash error, the
// flash session is ended and the processor is not reset. The transcript counts the repeated
// status exchanges instead of writing each one.
TEST(ProgressPolling, AProcessorThatStopsIsGivenUp) {
  struct StopCase {
    std::vector<std::pair<std::string, nlohmann::json>> keys;
    std::string line;
    std::string step;
  };
  const std::string error = "Encountered error during flash. Please try again and do NOT reset MPX.";
  // The first two rows stall at one stage and percentage; the third keeps programming for 20000 s,
  // past the 7200 s limit, and is given up at stage 3.
  const StopCase cases[] = {
      {{{"firmware.stall_stage", 3}, {"firmware.stall_percent", 50}},
       "\nFlashing progress stopped at stage 3, 50 percent, for 300 seconds, aborting...\n", "3"},
      {{{"firmware.stall_stage", 2}, {"firmware.stall_percent", 0}},
       "\nFlashing progress stopped at stage 2, 0 percent, for 300 seconds, aborting...\n", "2"},
      {{{"firmware.program_seconds", 20000}},
       "\nFlashing did not complete within 7200 seconds, aborting...\n", "3"},
  };
  for (const StopCase& c : cases) {
    PollRun p = flash_with(c.keys);
    EXPECT_EQ(p.r.status, 7) << c.line;
    // The console ends with the abort line, the step-8 Failed marker carrying the stage, and the
    // report.
    const std::string tail = c.line + failed(8, c.step) + report(error);
    ASSERT_GE(p.r.out.size(), tail.size()) << c.line;
    EXPECT_EQ(p.r.out.substr(p.r.out.size() - tail.size()), tail) << c.line;
    // c.line ends in a newline, so this searches for the abort line followed directly by the
    // report: the log holds no Failed marker between them.
    EXPECT_NE(p.r.log.find(c.line.substr(0, c.line.size() - 1) + "\n" + report(error)), std::string::npos) << p.r.log;
    EXPECT_EQ(p.r.xml, error_xml(error));
    EXPECT_EQ(count(p.transcript, "fw: <- FLASH_END"), 1u);
    EXPECT_EQ(count(p.transcript, "fw: <- RESET"), 0u);
    // The transcript stays under 400000 bytes however long the run kept polling.
    EXPECT_LT(p.transcript.size(), 400000u) << c.line;
  }
  // A 300 s standstill writes its status exchange three times, then one summary line for the rest.
  PollRun p = flash_with({{"firmware.stall_stage", 3}, {"firmware.stall_percent", 50}});
  EXPECT_EQ(count(p.transcript, "FLASH_STATUS stage=3 percent=50"), 3u);
  EXPECT_NE(p.transcript.find("more FLASH_STATUS exchanges with the same reply not shown"), std::string::npos);
}

// A processor that leaves its progress requests unanswered is given up after eleven of them in a
// row, as a failure to follow the flash, whatever it answered before: the time spent waiting for
// answers that never came is no standstill. Only answered requests whose figures stay the same
// count towards the 300 seconds, also after a run of unanswered ones.
TEST(ProgressPolling, UnansweredRequestsAreNoStandstill) {
  const std::string stopped = "Encountered error during flash. Please try again and do NOT reset MPX.";
  const nlohmann::json silent = "silent";
  // Builds the progress script: one reply at stage 3 and 40 percent, then silent_polls unanswered
  // requests, then `after`; script(10, {{3, 40}, {4, 100}}) has 13 entries.
  auto script = [&silent](int silent_polls, std::vector<nlohmann::json> after) {
    nlohmann::json list = nlohmann::json::array({{3, 40}});
    for (int i = 0; i < silent_polls; ++i) list.push_back(silent);
    for (nlohmann::json& item : after) list.push_back(item);
    return list;
  };
  struct PollCase {
    const char* what;
    std::vector<std::pair<std::string, nlohmann::json>> keys;
    int status;
    std::string tail;
    size_t answered_still;  // progress lines at 40 percent, at least
  };
  // Ten unanswered requests in a row are survived and eleven are not; the standstill row fails
  // only after 300 s of answered, unchanged replies, counted once the silence ends.
  const PollCase cases[] = {
      {"never answered", {{"firmware.silent_command", "status"}}, 7, failed(7, "21") + report(kStartError), 0},
      {"answered once, then never again", {{"firmware.progress", script(1, {})}}, 7,
       failed(7, "21") + report(kStartError), 1},
      {"answered again after ten unanswered", {{"firmware.progress", script(10, {{3, 40}, {4, 100}})}}, 0,
       kReset + kRebooted, 2},
      {"standing still after five unanswered",
       {{"firmware.progress", script(5, {{3, 40}})}}, 7,
       "\nFlashing progress stopped at stage 3, 40 percent, for 300 seconds, aborting...\n" + failed(8, "3") +
           report(stopped),
       301},
  };
  for (const PollCase& c : cases) {
    PollRun p = flash_with(c.keys);
    EXPECT_EQ(p.r.status, c.status) << c.what;
    EXPECT_TRUE(p.r.out.ends_with(c.tail)) << c.what << "\n" << p.r.out.substr(p.r.out.size() - 400);
    EXPECT_GE(count(p.r.out, "Flashing is underway...  40 percent programmed."), c.answered_still) << c.what;
    EXPECT_EQ(count(p.transcript, "fw: <- RESET"), c.status == 0 ? 1u : 0u) << c.what;
    // Only runs given up for unanswered requests, which show fewer than two 40-percent lines, end
    // with the failed-to-follow message and kStartError; the standstill row reports a flash error
    // instead.
    if (c.status == 7 && c.answered_still < 2) {
      EXPECT_NE(p.r.log.find("\nFailed to retrieve flashing progress, aborting...  \r\n" + report(kStartError)),
                std::string::npos)
          << c.what;
      EXPECT_EQ(p.r.xml, error_xml(kStartError)) << c.what;
    }
  }
}

// An image cut short while it is sent (after its first chunk) is never committed: the upload
// stops at the end of what can be read, the flash session ends, and the run reports the image.
TEST(ProgressPolling, ImageCutShortAfterItsFirstChunkIsNotCommitted) {
  // The host file is cut after the first chunk, leaving 4048 bytes, one full chunk.
  PollRun p = flash_with({{"firmware.truncate_file", "fw.bin"}, {"firmware.truncate_after_chunk", 1}});
  EXPECT_EQ(p.r.status, 7);
  // The upload stops at step 2 with detail 0 and reports the image, not the processor.
  EXPECT_NE(p.r.out.find(failed(2, "0") + "\nERROR: Unable to open firmware image file. [fw.bin]\n"), std::string::npos)
      << p.r.out;
  EXPECT_NE(p.transcript.find("fw: host file fw.bin cut to 4048 bytes"), std::string::npos);
  EXPECT_EQ(count(p.transcript, "FLASH_COMMIT"), 0u);
  EXPECT_EQ(count(p.transcript, "fw: <- FLASH_END"), 1u);
  // error_xml adds [fw.bin] itself, so the XML carries the same message as the console.
  EXPECT_EQ(p.r.xml, error_xml("Unable to open firmware image file."));
}

// The image replaced while the run waits at its prompt. It is streamed, never held: a length
// changed in place is refused before the flash session, other bytes of the same length are sent
// but never committed, and an image renamed over it leaves the run with the file it opened and
// checked, which it flashes.
TEST(ImageAtThePrompt, WhatIsSentIsWhatWasCheckedOrNothingIsCommitted) {
  // Another valid image of the same 10000 bytes with version 1.23, so writing it in place changes
  // the bytes but not the length.
  const std::string other = vida_test::sim_image("1.23", 10000);
  // Writes over fw.bin in place: flags 0 overwrite from the start, O_TRUNC empties the file first,
  // and O_APPEND adds to its end.
  auto rewrite = [](const harness::Scratch& dir, const std::string& bytes, int flags) {
    int fd = ::open(dir.file("fw.bin").c_str(), O_WRONLY | flags);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  };
  const std::string changed = report("Unable to open firmware image file.");
  // Length changes are refused with status 15 before any flash session starts; the same-length
  // rewrite is sent and fails at step 2 without a commit.
  const std::string refused = "\nERROR: Unable to open firmware image file. [fw.bin changed after it was checked.]\n";
  struct ReplaceCase {
    const char* what;
    std::function<void(const harness::Scratch&)> replace;
    int status;
    std::string tail;   // of the console
    size_t starts;      // flash sessions started
    size_t commits;
    const char* runs;   // the version the processor runs afterwards
  };
  // renamed_over leaves the run with the file it opened and checked, so the processor ends up on
  // 1.22 rather than 1.23.
  const ReplaceCase cases[] = {
      {"emptied", [&](const harness::Scratch& d) { rewrite(d, "", O_TRUNC); }, 15, refused, 0, 0, "1.20"},
      {"cut_to_half", [&](const harness::Scratch& d) { ASSERT_EQ(::truncate(d.file("fw.bin").c_str(), 5000), 0); },
       15, refused, 0, 0, "1.20"},
      {"made_longer", [&](const harness::Scratch& d) { rewrite(d, "more", O_APPEND); }, 15, refused, 0, 0, "1.20"},
      {"same_length_another_image", [&](const harness::Scratch& d) { rewrite(d, other, 0); }, 7,
       failed(2, "0") + changed, 1, 0, "1.20"},
      {"renamed_over",
       [&](const harness::Scratch& d) {
         d.write("next.tmp", other);
         ASSERT_EQ(::rename(d.file("next.tmp").c_str(), d.file("fw.bin").c_str()), 0);
       },
       0, kReset + kRebooted, 1, 1, "1.22"},
  };
  for (const ReplaceCase& c : cases) {
    harness::Scratch dir;
    dir.write("fw.bin", vida_test::sim_image("1.22", 10000));
    dir.write("zt1.xml", harness::component_xml("1.22"));
    harness::Run run;
    run.machine = machine();
    run.state_dir = "{dir}/state";
    run.args = {"-l", ""};
    run.input = "y\n";
    // The answer is held back until the prompt appears, and at_input replaces the image at that
    // point, after the run has checked it.
    run.input_after = "Continue (y/N)?";
    run.at_input = [&] { c.replace(dir); };
    harness::Result r = harness::run(dir, run);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_TRUE(r.out.ends_with(c.tail)) << c.what << "\n" << r.out;
    std::string transcript = dir.read("state/transcript.log");
    EXPECT_EQ(count(transcript, "fw: <- FLASH_START"), c.starts) << c.what;
    // Every flash session that was started is also ended, committed or not.
    EXPECT_EQ(count(transcript, "fw: <- FLASH_END"), c.starts) << c.what;
    EXPECT_EQ(count(transcript, "fw: <- FLASH_COMMIT"), c.commits) << c.what;
    // A second, query-only run reads back what the processor runs; input_after is cleared because
    // that run shows no prompt to wait for.
    run.args = {"-d", "-l", ""};
    run.input_after.clear();
    std::string query = harness::run(dir, run).out;
    // The installed version carries the console's padding, a space before a one-digit major.
    EXPECT_NE(query.find(std::string("<installed_version value=\" ") + c.runs + "\" />"), std::string::npos)
        << c.what << "\n" << query;
  }
}

// A first information reply too short to carry the version is a failed read, even when the
// next one (the serial number) is whole: the fill bytes are never taken for a version.
TEST(ProgressPolling, ShortFirstInformationReplyIsAFailedRead) {
  // Only the first information reply is made too short; the second comes back whole.
  PollRun p = flash_with({{"firmware.short_info", 1}});
  EXPECT_EQ(p.r.status, 7);
  EXPECT_EQ(p.r.out, kBanner + kImageLine +
                         "\nERROR: Unable to obtain current MPX firmware version and/or serial number. []\n");
  EXPECT_EQ(p.r.out.find("85.85"), std::string::npos);
  // Both information requests are still made, and the run fails after them without starting a
  // flash session.
  EXPECT_EQ(count(p.transcript, "fw: <- GET_INFO"), 2u);
  EXPECT_EQ(count(p.transcript, "FLASH_START"), 0u);
}

}  // namespace

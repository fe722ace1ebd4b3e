// The command line scan and its rules: any arguments, in any order, with or without values. The
// arguments are the input split at NUL bytes. The machine has a TPM, so the TPM rule and its
// caution run too (standard input is empty: the caution is refused).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "report/console.h"
#include "report/report.h"
#include "session/options.h"
#include "session/session.h"

namespace {

// The codes a command line is refused with: an unknown, unsupported or incomplete option, a
// conflict, and a path longer than the run keeps for the output or the log.
bool refusal(int code) {
  for (int c : {kErrorUnknownOption, kErrorUnsupportedOption, kErrorMissingArgument, kErrorConflictingOptions,
                kErrorOutputFile, kErrorLogFile})
    if (code == c) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char path[] = "/tmp/flash_fuzz_machine_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) std::abort();
  FILE* f = fdopen(fd, "w");
  std::fputs("{\"smbios\": 5}\n", f);
  std::fclose(f);
  setenv("MPX3_SIM", path, 1);
  if (std::freopen("/dev/null", "r", stdin) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args{"flash_mpx3"};
  std::string arg;
  for (size_t i = 0; i < size && args.size() < 64; ++i) {
    if (data[i] == 0) {
      args.push_back(arg);
      arg.clear();
    } else {
      arg.push_back(static_cast<char>(data[i]));
    }
  }
  if (!arg.empty() && args.size() < 64) args.push_back(arg);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // A fresh run for each input, the SMBIOS table read afresh with it.
  auto run = std::make_unique<Run>();
  const RunOptions& o = run->options;
  const Console& console = run->console;
  int rc = scan_command_line(*run, static_cast<int>(args.size()), argv.data());
  if (rc == 0 || rc == kErrorCancelled) {
    // The rules hold for every command line that passed them.
    if (o.reset_only && !o.direct_flash) std::abort();
    if (o.direct_flash && (o.use_riza || o.allow_downgrade || o.allow_rewrite || o.device_query))
      std::abort();
    if (o.tpm_bypass && !console.silent) std::abort();
    if (o.device_query && o.output_path.empty() && !console.silent) std::abort();
  } else {
    if (!refusal(rc)) std::abort();
    // The run ends with the refusal as the session ends it: the report, on standard output and,
    // for a device query, as its XML record.
    if (end_with_error(run->report, rc) != rc) std::abort();
  }
  // Whatever was given, the paths stay terminated within their buffers.
  if (std::memchr(o.output_path.text, 0, sizeof o.output_path.text) == nullptr ||
      std::memchr(o.log_path.text, 0, sizeof o.log_path.text) == nullptr)
    std::abort();
  return 0;
}

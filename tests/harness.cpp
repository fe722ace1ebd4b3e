// Whole-run harness: see harness.h.
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

// The harness's own environment, copied into each child's environment apart from the scrubbed
// entries.
extern char** environ;

namespace harness {
namespace {

// Reads the whole file in binary. A file that cannot be opened gives an empty string, and only
// `exists` tells that apart from an empty file.
std::string slurp(const std::string& path, bool* exists) {
  std::ifstream in(path, std::ios::binary);
  if (exists != nullptr) *exists = static_cast<bool>(in);
  if (!in) return std::string();
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Creates or truncates the file; write failures are silently ignored.
void spit(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Wraps the string in single quotes for /bin/sh and turns each ' into '\'', so a'b becomes
// 'a'\''b'.
std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

// Variables of the parent that would change what a run does.
bool scrubbed(std::string_view entry) {
  // Prefixes ending in '=' match only that exact variable, while KVMPXFLASH matches any variable
  // whose name starts with it. TZ and both MPX3_SIM variables are scrubbed because run sets its
  // own values for each child.
  static constexpr std::string_view kPrefixes[] = {"ZIVURIVIVEZOZED=", "KVMPXFLASH", "ZETCITESTFLAG=",
                                                   "MPX3_SIM=", "MPX3_SIM_STATE=", "TZ="};
  for (std::string_view p : kPrefixes)
    if (entry.substr(0, p.size()) == p) return true;
  return false;
}

bool is_flasher(const std::string& program) {
  std::string_view name(program);
  // "/opt/x/flash_mpx3" leaves "flash_mpx3", and a name with no slash is kept whole.
  name.remove_prefix(name.rfind('/') + 1);  // npos + 1 is 0: a bare name
  return name == "flash_mpx3" || name == "flash_mpx3_sim";
}

// Whether the flasher would take a log path from `args`: "-l" or "--log" standing as an option,
// not as the value of one ("-o -l"). One as the last argument counts too, as the run is then
// refused for its missing value before any log is opened.
bool names_log(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-l" || a == "--log") return true;
    // Skips the value of the options that take one, so a "-l" given as that value is not counted.
    if (a == "-o" || a == "--out" || a == "--subvendor") ++i;
  }
  return false;
}

}  // namespace

// ---- scratch directory ----
Scratch::Scratch() {
  // Uses TMPDIR when it is set and non-empty, otherwise /tmp. If mkdtemp fails, path_ stays empty
  // and the destructor removes nothing.
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/mpx3run.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) != nullptr) path_ = buf.data();
}

Scratch::~Scratch() {
  if (path_.empty()) return;
  // chmod runs first so that a test which stripped permissions inside the folder cannot block rm
  // -rf.
  std::string cmd = "chmod -R u+rwx " + shell_quote(path_) + " 2>/dev/null; rm -rf " + shell_quote(path_);
  if (std::system(cmd.c_str()) != 0) {
    // A leftover scratch folder is harmless.
  }
}

std::string Scratch::file(std::string_view name) const { return path_ + "/" + std::string(name); }
void Scratch::write(std::string_view name, std::string_view bytes) const { spit(file(name), bytes); }
std::string Scratch::read(std::string_view name) const { return slurp(file(name), nullptr); }
bool Scratch::exists(std::string_view name) const {
  struct stat st;
  // Uses lstat, so a dangling symlink counts as existing.
  return ::lstat(file(name).c_str(), &st) == 0;
}
// Fails silently, for instance when the folder already exists.
void Scratch::mkdir(std::string_view name) const { ::mkdir(file(name).c_str(), 0755); }
void Scratch::remove(std::string_view name) const { std::remove(file(name).c_str()); }
// Sets both the access and modification times to whole seconds since the epoch; flags 0 means a
// symlink is followed.
void Scratch::set_mtime(std::string_view name, long long epoch) const {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(epoch);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  ::utimensat(AT_FDCWD, file(name).c_str(), times, 0);
}

// ---- machines ----
nlohmann::json default_machine() {
  // Only the virtual clock's start is set; everything else falls back to the simulator's defaults.
  nlohmann::json m = nlohmann::json::object();
  m["clock"]["start"] = kClockStart;
  return m;
}

// Walks the dotted path and replaces any non-object node on the way with an empty object, which
// discards what was there. For example, "faults.popen" set to true on {} gives
// {"faults":{"popen":true}}.
void set_key(nlohmann::json& machine, std::string_view dotted, nlohmann::json value) {
  nlohmann::json* node = &machine;
  for (;;) {
    size_t dot = dotted.find('.');
    std::string part(dotted.substr(0, dot));
    if (!node->is_object()) *node = nlohmann::json::object();
    if (dot == std::string_view::npos) {
      (*node)[part] = std::move(value);
      return;
    }
    node = &(*node)[part];
    dotted.remove_prefix(dot + 1);
  }
}

// Replaces each literal "{dir}" with dir and copies everything else unchanged, so "{dir}/a" with
// "/tmp/x" becomes "/tmp/x/a".
std::string expand(std::string_view text, const std::string& dir) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text.substr(i, 5) == "{dir}") {
      out += dir;
      i += 5;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// ---- one run ----
Result run(const Scratch& dir, const Run& how) {
  // Writes the machine file, builds argv and the environment, forks, and pumps stdin, stdout and
  // stderr until both outputs close or the deadline passes. It then reaps the child and reads back
  // the requested log and XML files.
  Result result;
  const std::string& d = dir.path();
  if (how.use_machine) spit(d + "/machine.json", how.machine.dump(2));

  std::vector<std::string> argv_text;
  argv_text.push_back(how.program);
  // The scratch log path goes in front of the caller's arguments, and only for the flasher when
  // the arguments do not already name a log.
  if (how.scratch_log && is_flasher(how.program) && !names_log(how.args)) {
    argv_text.push_back("-l");
    argv_text.push_back(d + "/Component.log");
  }
  // Arguments get {dir} expanded; the program path does not.
  for (const std::string& a : how.args) argv_text.push_back(expand(a, d));
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e)
    if (!scrubbed(*e)) env_text.emplace_back(*e);
  // Added after scrubbing, so each child sees only this TZ.
  env_text.emplace_back("TZ=UTC");
  if (how.use_machine) env_text.push_back("MPX3_SIM=" + d + "/machine.json");
  if (!how.state_dir.empty()) env_text.push_back("MPX3_SIM_STATE=" + expand(how.state_dir, d));
  for (const auto& [name, value] : how.env) env_text.push_back(name + "=" + expand(value, d));
  std::vector<char*> argv, envp;
  // These pointers point into argv_text and env_text, so neither vector may change before execve.
  for (std::string& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (std::string& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string cwd = expand(how.cwd, d);

  // O_CLOEXEC closes the unused pipe ends in the child at exec; dup2 onto 0, 1 and 2 gives copies
  // without that flag, so those survive.
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0)
    return result;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // Exit 126 means chdir failed and 127 means execve failed. execve does no PATH search, so the
    // program must be a path.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The whole input is offered at once and then closed, so the child sees its end after it.
  std::string input = how.input.value_or("");
  // Number of bytes of input written so far.
  size_t input_done = 0;
  int in_fd = in_pipe[1];
  ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  // While held, stdin stays open but unwritten until stdout contains input_after. At that moment
  // at_input runs, once.
  bool held = !how.input_after.empty();
  auto offer_input = [&] {
    if (held && result.out.find(how.input_after) != std::string::npos) {
      held = false;
      if (how.at_input) how.at_input();
    }
    // With nothing to send and nothing held, stdin is closed so the child reads end of file.
    if (!held && input.empty() && in_fd >= 0) {
      ::close(in_fd);
      in_fd = -1;
    }
  };
  // Closes stdin right away when there is no input and no hold.
  offer_input();
  ::signal(SIGPIPE, SIG_IGN);
  // A wall-clock deadline in whole seconds, checked after each poll. The kill can therefore come
  // up to about two seconds past timeout_seconds.
  time_t deadline = ::time(nullptr) + how.timeout_seconds;
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  while (out_fd >= 0 || err_fd >= 0) {
    struct pollfd p[3];
    nfds_t n = 0;
    if (out_fd >= 0) p[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) p[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0 && !held) p[n++] = {in_fd, POLLOUT, 0};
    // The one-second timeout lets the deadline be checked even while the child is silent.
    int ready = ::poll(p, n, 1000);
    if (::time(nullptr) > deadline) {
      ::kill(pid, SIGKILL);
      result.err += "\n[harness: killed after " + std::to_string(how.timeout_seconds) + " s]\n";
      break;
    }
    // A poll timeout or an interrupted poll just goes round again.
    if (ready <= 0) continue;
    for (nfds_t i = 0; i < n; ++i) {
      if (p[i].revents == 0) continue;
      if (p[i].fd == in_fd) {
        // Writes as much as the pipe takes. EAGAIN retries on a later poll, and any other error
        // drops the rest of the input.
        ssize_t w = ::write(in_fd, input.data() + input_done, input.size() - input_done);
        if (w > 0) input_done += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN) input_done = input.size();
        if (input_done >= input.size()) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[4096];
      // A hang-up or error event also reaches this read, which then returns 0 or fails, and the
      // descriptor is closed.
      ssize_t r = ::read(p[i].fd, buf, sizeof buf);
      std::string& sink = p[i].fd == out_fd ? result.out : result.err;
      if (r > 0) {
        sink.append(buf, static_cast<size_t>(r));
        // Each new chunk of output may contain input_after, so the hold is checked again.
        offer_input();
      } else if (r == 0 || errno != EINTR) {
        ::close(p[i].fd);
        (p[i].fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  if (out_fd >= 0) ::close(out_fd);
  if (err_fd >= 0) ::close(err_fd);
  int wstatus = 0;
  // Retries on EINTR. A child killed at the deadline is reaped here, so none is left behind.
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // A signal death maps to 128 plus the signal number, so SIGKILL gives 137.
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus)) result.status = 128 + WTERMSIG(wstatus);
  // Read only after the child has exited, so the files are complete.
  if (!how.log_file.empty()) result.log = slurp(expand(how.log_file, d), &result.log_exists);
  if (!how.xml_file.empty()) result.xml = slurp(expand(how.xml_file, d), &result.xml_exists);
  return result;
}

// ---- what the runs write ----
const char* const kLogFooter =
    "------------------------------------------------------------\n"
    "Session end\n"
    "------------------------------------------------------------\n";

// %e pads the day with a space, so epoch 0 gives "Thu Jan  1 00:00:00 1970", placed between two
// rules of 60 dashes.
std::string log_header(long long epoch) {
  time_t t = static_cast<time_t>(epoch);
  struct tm tm_utc;
  ::gmtime_r(&t, &tm_utc);
  char when[64];
  std::strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y", &tm_utc);
  std::string rule(60, '-');
  return rule + "\nStartup session beginning: " + when + "\n" + rule + "\n";
}

const char* const kBanner = "\nFLASH_MPX3 v1.11 for Linux (Oct 16 2015)\n";
const char* const kEngineLine = "Online ROM Flash Engine: FLASH_MPX3 1.11 (Oct 16 2015)\n";

// params is appended directly after "Parameters given:", so any leading space must come from the
// caller. The engine line comes before the body.
std::string session_log(std::string_view params, std::string_view body, long long when) {
  return log_header(when) + "Parameters given:" + std::string(params) + "\n\n" + kEngineLine +
         std::string(body) + kLogFooter;
}

// ("x", "y") gives "\nERROR: x [y]\n".
std::string error_lines(std::string_view message, std::string_view detail) {
  return "\nERROR: " + std::string(message) + " [" + std::string(detail) + "]\n";
}

std::string current_line(std::string_view installed, std::string_view serial) {
  return "Current MPX 3 firmware version " + std::string(installed) + "; Serial number " +
         std::string(serial) + "\n";
}

std::string component_lines(std::string_view version, std::string_view file) {
  const std::string f(file);
  return "\nComponent XML file: " + f + "\n" + f + " reports firmware version " + std::string(version) + "\n";
}

std::string name_block(std::string_view installed, std::string_view version, std::string_view action,
                       std::string_view name) {
  return "Name:            " + std::string(name) + "\nNew Version:     " + std::string(version) +
         "\nCurrent Version: " + std::string(installed) + "\nAction:          " + std::string(action) + "\n";
}

// Neither the device nor the result lines are escaped here.
std::string flash_results(std::string_view result_lines, std::string_view device) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<zet_rom_flash_results version=\"1.0.0.0\">\n"
         "   <flash_results>\n"
         "      <device id=\"MPX 3:" + std::string(device) + "\">\n" +
         std::string(result_lines) +
         "      </device>\n"
         "   </flash_results>\n"
         "</zet_rom_flash_results>\n";
}

// Besides the five XML entities, a newline becomes &#10; so that it survives inside an attribute
// value.
std::string xml_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\n': out += "&#10;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string error_results(std::string_view message, std::string_view device) {
  // The message is placed into the attribute exactly as given.
  return flash_results("         <result value=\"error\">\n"
                       "            <message value=\"" + std::string(message) + "\" />\n"
                       "         </result>\n",
                       device);
}

std::string success_results(std::string_view device) {
  return flash_results("         <result value=\"success\" />\n", device);
}

std::string pci_init_debug(int method, int writeable) {
  const std::string w = std::to_string(writeable);
  return "pciutils_init: pacc->method    = " + std::to_string(method) + "\n"
         "pciutils_init: pacc->writeable = " + w + "\n"
         "pciutils_init: before calling pci_init().\n"
         "pciutils_init: after  calling pci_scan_bus().\n"
         "pciutils_init: pacc->writeable = " + w + "\n"
         "pciutils_init: 2 PCI devices found.\n";
}

std::string pci_lookup_debug(std::string_view subsystem) {
  // Expects "VVVV:DDDD", and prints each ID's low byte text before its high byte, so "abcd:1234"
  // gives "=cd", "=ab", "=34", "=12".
  const std::string vendor(subsystem.substr(0, 4)), device(subsystem.substr(5, 4));
  return "pciutils_find_subsystem_vendor_device:\n"
         "        subsystem vendor ID   =" + vendor.substr(2, 2) + "\n"
         "        subsystem vendor ID+1 =" + vendor.substr(0, 2) + "\n"
         "        subsystem ID   =" + device.substr(2, 2) + "\n"
         "        subsystem ID+1 =" + device.substr(0, 2) + "\n"
         "        returns subsystem_vendorId=" + vendor + "\n"
         "        returns subsystem_deviceId=" + device + "\n";
}

std::string pci_subsystem_debug(std::string_view subsystem) {
  const std::string vendor(subsystem.substr(0, 4)), device(subsystem.substr(5, 4));
  return pci_lookup_debug(subsystem) +
         "*********** subsystem vendor id = 0x" + vendor + "\n"
         "*********** subsystem device id = 0x" + device + "\n";
}

// Splits at each "<?xml". Text before the first one becomes its own piece, a stream with no
// declaration is one piece, and an empty stream gives none. For example, "ab<?xml 1<?xml 2" gives
// "ab", "<?xml 1" and "<?xml 2".
std::vector<std::string> xml_documents(const std::string& stream) {
  std::vector<std::string> docs;
  size_t start = stream.find("<?xml");
  if (start == std::string::npos) {
    if (!stream.empty()) docs.push_back(stream);
    return docs;
  }
  if (start > 0) docs.push_back(stream.substr(0, start));
  while (start != std::string::npos) {
    size_t next = stream.find("<?xml", start + 1);
    docs.push_back(stream.substr(start, next == std::string::npos ? std::string::npos : next - start));
    start = next;
  }
  return docs;
}

std::string xml_lint(const std::string& stream) {
  // A scratch folder of its own, removed when this function returns.
  Scratch tmp;
  std::string complaints;
  int i = 0;
  // Each piece is linted separately, so stray leading text that is not XML is reported too.
  for (const std::string& doc : xml_documents(stream)) {
    std::string name = "doc" + std::to_string(i++) + ".xml";
    tmp.write(name, doc);
    std::string cmd = "xmllint --noout " + shell_quote(tmp.file(name)) + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return "cannot run xmllint";
    std::string said;
    char buf[512];
    size_t r;
    while ((r = std::fread(buf, 1, sizeof buf, p)) > 0) said.append(buf, r);
    int status = ::pclose(p);
    // Any nonzero status counts as failure, including the shell's status when xmllint cannot be
    // run. An empty result means every piece passed.
    if (status != 0) complaints += said.empty() ? "xmllint failed\n" : said;
  }
  return complaints;
}

// ---- typical input files ----
std::string component_xml(std::string_view version) {
  std::string v(version);
  // The file name is derived from the version as "mpx3_<version>.bin".
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<zet_rom_component version=\"1.0.0.0\">\n"
         "   <version value=\"" + v + "\" />\n"
         "   <revision value=\"A\" />\n"
         "   <filename value=\"mpx3_" + v + ".bin\" />\n"
         "   <description>MPX 3 firmware</description>\n"
         "</zet_rom_component>\n";
}

std::string device_query(std::string_view version, std::string_view installed,
                         std::string_view action, std::string_view serial) {
  std::string v(version);
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<zet_rom_discovery version=\"1.0.0.0\">\n"
      "   <version value=\"" + v + "\" />\n"
      "   <revision value=\"A\" />\n"
      "   <filename value=\"mpx3_" + v + ".bin\" />\n"
      "<name value=\"Online ROM Flash Component for Linux - KV Integrated Starkeep 3\"/>\n"
      "<alt_name value=\"KV Integrated Starkeep 3\"/>\n"
      "   <type value=\"management-processor\" />\n"
      "   <firmware_id value=\"ZET103C\"/>\n"
      "   <duration value=\"120\" />\n"
      "   <devices>\n";
  // An empty installed version leaves the devices list empty.
  if (!installed.empty()) {
    doc += "      <device id=\"MPX 3:" + std::string(serial) + "\">\n"
           "         <product_id value=\"0x3307103C\" />\n"
           "         <installed_version value=\"" + std::string(installed) + "\" />\n"
           "         <action value=\"" + std::string(action) + "\" />\n"
           "         <shared value=\"no\" />\n"
           "      </device>\n";
  }
  return doc + "   </devices>\n</zet_rom_discovery>\n";
}

std::string filler_image(size_t size) {
  std::string bytes(size, '\0');
  // Byte i is (131·i + 7) mod 256, so the first two are 7 and 138. Because 131 is odd, every byte
  // value appears once in each 256 bytes.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return bytes;
}

}  // namespace harness

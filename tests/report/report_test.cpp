// The error report, the end of a run a fatal error stops, and what it says of a file it could not
// open.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "report/console.h"
#include "report/report.h"
#include "harness.h"
#include "parts.h"

namespace {

std::string read_all(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

class ErrorReport : public testing::Test {
 protected:
  void SetUp() override {
    parts.console.silent = false;
    parts.console.log = nullptr;
    parts.console.record = nullptr;
    log_ = std::tmpfile();
    out_ = std::tmpfile();
  }
  void TearDown() override {
    parts.console.log = nullptr;
    parts.console.record = nullptr;
    std::fclose(log_);
    std::fclose(out_);
  }
  RunParts parts;
  FILE* log_;
  FILE* out_;
};

TEST_F(ErrorReport, ZeroReportsNothing) {
  parts.console.log = log_;
  parts.console.record = out_;
  testing::internal::CaptureStdout();
  report_error(parts.report, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(read_all(log_), "");
  EXPECT_EQ(read_all(out_), "");
}

TEST_F(ErrorReport, CodesPastTheTable) {
  // 38 is the first code past the table; 40 to 42 are the only ones past it with texts of their own.
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {38, "Unhandled error code."},
      {39, "Unhandled error code."},
      {40, "MPX 3 is in use by another flash session. Wait for it to end and retry."},
      {41, "Unable to check for loaded kv Starkeep drivers."},
      {42, "The lock that keeps other flash sessions away from MPX 3 cannot be taken."},
      {43, "Unhandled error code."},
      {45, "Unhandled error code."},
      {-3, "Unhandled error code."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    std::rewind(log_);
    ASSERT_EQ(ftruncate(fileno(log_), 0), 0);
    parts.console.log = log_;
    parts.report.detail.set("d");
    testing::internal::CaptureStdout();
    report_error(parts.report, c.code);
    std::string expected = std::string("\nERROR: ") + c.text + " [d]\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
    EXPECT_EQ(read_all(log_), expected);
  }
}

TEST_F(ErrorReport, SilentKeepsOnlyTheConsoleQuiet) {
  parts.console.silent = true;
  parts.console.log = log_;
  parts.console.record = out_;
  testing::internal::CaptureStdout();
  report_error(parts.report, 15);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(read_all(log_), "\nERROR: Unable to open firmware image file. []\n");
  EXPECT_NE(read_all(out_).find("<message value=\"Unable to open firmware image file. []\" />"), std::string::npos);
}

TEST_F(ErrorReport, StreamThatFailedIsNeverWritten) {
  parts.console.silent = true;
  parts.console.log = log_;
  parts.console.record = out_;
  report_error(parts.report, 10);
  EXPECT_EQ(parts.console.record, nullptr);
  EXPECT_EQ(read_all(out_), "");
  EXPECT_NE(read_all(log_), "");
  parts.console.record = out_;
  report_error(parts.report, 11);
  EXPECT_EQ(parts.console.log, nullptr);
}

// A stream in memory that keeps what was written to it after whoever was handed it closed it.
class MemoryStream {
 public:
  MemoryStream() : file_(open_memstream(&data_, &size_)) {}
  ~MemoryStream() {
    if (file_ != nullptr) std::fclose(file_);
    std::free(data_);
  }
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;

  FILE* file() const { return file_; }
  // What it holds, once closed by another.
  std::string text_after_close() {
    file_ = nullptr;
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  FILE* file_;
};

// The end of a run a fatal error stops: the report, the log's footer after it, the log and the
// record closed, and the code itself as the exit status, not clamped to the table.
TEST(FatalEnd, ReportsThenClosesTheLogAndTheRecord) {
  const struct {
    int code;
    const char* text;  // the error's text; nullptr: nothing is reported
  } cases[] = {
      {15, "Unable to open firmware image file."},
      {45, "Unhandled error code."},
      {0, nullptr},  // the log still gets its footer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    RunParts parts;
    parts.console.record_serial = "[UNKNOWN]";
    parts.report.detail.set("d");
    MemoryStream log, record;
    parts.console.log = log.file();
    parts.console.record = record.file();
    testing::internal::CaptureStdout();
    EXPECT_EQ(end_with_error(parts.report, c.code), c.code);
    std::string shown = c.text != nullptr ? harness::error_lines(c.text, "d") : "";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), shown);
    ASSERT_EQ(parts.console.log, nullptr);
    ASSERT_EQ(parts.console.record, nullptr);
    EXPECT_EQ(log.text_after_close(), shown + harness::kLogFooter);
    std::string document = c.text != nullptr ? harness::error_results(std::string(c.text) + " [d]") : "";
    EXPECT_EQ(record.text_after_close(), document);
  }
}

// A device query's record on standard output is the process's own stream: the error document goes
// into it, and it stays open.
TEST(FatalEnd, RecordOnStandardOutputStaysOpen) {
  RunParts parts;
  parts.console.silent = true;
  parts.console.record_serial = "[UNKNOWN]";
  parts.console.record = stdout;
  testing::internal::CaptureStdout();
  EXPECT_EQ(end_with_error(parts.report, 8), 8);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), harness::error_results("Unknown option in command line. []"));
  EXPECT_EQ(parts.console.record, stdout);
}

// What a run that ends on a file it cannot open leaves behind: its exit status, its console's
// standard output, its log and its XML record.
struct FileErrorEnd {
  int status = -1;
  std::string out, log, record;
};

FileErrorEnd end_on_file_error(const char* path, int err, bool silent = false) {
  harness::Scratch dir;
  FileErrorEnd end;
  {
    RunParts parts;
    parts.console.silent = silent;
    parts.console.out = std::fopen(dir.file("out").c_str(), "w");
    parts.console.log = std::fopen(dir.file("log").c_str(), "w");
    parts.console.record = std::fopen(dir.file("record").c_str(), "w");
    parts.report.detail.set("caller's detail");
    end.status = end_with_error(parts.report, file_error(parts.report, kErrorImageOpen, path, err));
    std::fclose(parts.console.out);
    parts.console.out = nullptr;
  }
  end.out = dir.read("out");
  end.log = dir.read("log");
  end.record = dir.read("record");
  return end;
}

// The detail between the brackets of the console's error line.
std::string detail_of(const std::string& line) {
  size_t open = line.find('['), close = line.rfind(']');
  return open == std::string::npos || close == std::string::npos ? "" : line.substr(open + 1, close - open - 1);
}

// The system's error number chooses what the detail says about the path: each number the table
// knows has a text of its own that names the path; any other leaves the caller's detail.
TEST(FileError, TheErrorNumberChoosesTheDetail) {
  const struct {
    int err;
    const char* detail;
  } cases[] = {
      {ENOENT, "/p/f does not exist."},
      {ENXIO, "Special file, /p/f, could not be opened."},
      {EIO, "caller's detail"},
      {0, "caller's detail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(detail_of(end_on_file_error("/p/f", c.err).out), c.detail);
  }
  std::set<std::string> details;
  for (int err : {ENOENT, ENXIO, ENOMEM, EACCES, EFAULT, EEXIST, ENODEV, ENOTDIR, EISDIR, ENFILE,
                  EMFILE, ETXTBSY, ENOSPC, EROFS, ENAMETOOLONG, ELOOP}) {
    SCOPED_TRACE(err);
    const std::string detail = detail_of(end_on_file_error("/p/f", err).out);
    EXPECT_NE(detail.find("/p/f"), std::string::npos) << detail;
    EXPECT_TRUE(details.insert(detail).second) << "another error number says the same: " << detail;
  }
}

// The error ends the run with its own code and says one line on the console (unless silent), the
// same line in the log before the session's end, and the message in the XML record. A path longer
// than a detail holds is cut.
TEST(FileError, OneLineOnTheConsoleInTheLogAndInTheRecord) {
  const std::string long_path(600, 'p');
  const struct {
    std::string path;
    bool silent;
    std::string detail;
  } cases[] = {
      {"/p/f", false, "/p/f does not exist."},
      {"/p/f", true, "/p/f does not exist."},
      {long_path, false, std::string(255, 'p')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 8) + (c.silent ? " silent" : ""));
    const FileErrorEnd end = end_on_file_error(c.path.c_str(), ENOENT, c.silent);
    const std::string line = "\nERROR: Unable to open firmware image file. [" + c.detail + "]\n";
    EXPECT_EQ(end.status, kErrorImageOpen);
    EXPECT_EQ(end.out, c.silent ? "" : line);
    const std::string rule(60, '-');
    EXPECT_EQ(end.log, line + rule + "\nSession end\n" + rule + "\n");
    EXPECT_NE(end.record.find("<message value=\"Unable to open firmware image file. [" +
                              c.detail.substr(0, 100)),
              std::string::npos)
        << end.record;
  }
}

// Names are shown on one line whatever they hold; an ordinary name, whatever its bytes, is shown
// as it is.
TEST(ShownName, ControlCharactersEscaped) {
  const struct {
    std::string_view name;
    size_t limit;
    std::string_view shown;
  } cases[] = {
      {"mpx3_1.22.bin", 511, "mpx3_1.22.bin"},
      {"caf\xc3\xa9 \xff\\x01 ~!.bin", 511, "caf\xc3\xa9 \xff\\x01 ~!.bin"},
      {"x\nInstallation was completed successfully.\n.bin", 511,
       "x\\nInstallation was completed successfully.\\n.bin"},
      {"a\rb\tc\x01" "d\x1b[2Je\x7f", 511, "a\\rb\\tc\\x01d\\x1B[2Je\\x7F"},
      // the limit counts the name's bytes, not the escapes'
      {"ab\ncd", 3, "ab\\n"},
      {"ab\ncd", 2, "ab"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(std::string(shown_name(std::string(c.name).c_str(), c.limit).text), c.shown) << c.name;
  // A name of the longest kind, every byte escaped, fits.
  std::string worst(511, '\x01');
  std::string shown = shown_name(worst.c_str()).text;
  EXPECT_EQ(shown.size(), 511u * 4);
  EXPECT_EQ(shown.substr(0, 8), "\\x01\\x01");
  // A longer one is cut at the limit.
  std::string long_name(600, 'n');
  EXPECT_EQ(shown_name(long_name.c_str()).text, std::string(511, 'n'));
}

// The detail of an open failure shows the path escaped too.
TEST_F(ErrorReport, FileErrorDetailEscapesThePath) {
  file_error(parts.report, 15, "/p/a\nb", ENOENT);
  EXPECT_STREQ(parts.report.detail.c_str(), "/p/a\\nb does not exist.");
}

}  // namespace

// The error report, the end of a run a fatal error stops, and the file-open details.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <unistd.h>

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

struct FileErrorCase {
  int err;
  const char* detail;
};

constexpr FileErrorCase kFileErrors[] = {
    {ENOENT, "/p/f does not exist."},
    {ENXIO, "Special file, /p/f, could not be opened."},
    {ENOMEM, "/p/f - Insufficient kernel memory was available."},
    {EACCES, "Access to /p/f was denied."},
    {EFAULT, "Pathname, /p/f, is outside of accessible address space."},
    {EEXIST, "/p/f already exist."},
    {ENODEV, "Device, /p/f, does not exist."},
    {ENOTDIR, "/p/f contains a non-directory used as a directory."},
    {EISDIR, "/p/f is a directory.  Write access is not allowed."},
    {ENFILE, "/p/f - Too many files open on the system."},
    {EMFILE, "/p/f - The process already has the maximum number of files open."},
    {ETXTBSY, "File, /p/f, is busy."},
    {ENOSPC, "/p/f - Out of space on device."},
    {EROFS, "Could not write to /p/f."},
    {ENAMETOOLONG, "Pathname, /p/f,  was too long."},
    {ELOOP, "Too many symbolic links encountered resolving /p/f."},
    {EIO, "caller's detail"},
};

TEST_F(ErrorReport, FileErrorDetailByErrorNumber) {
  for (const FileErrorCase& c : kFileErrors) {
    parts.report.detail.set("caller's detail");
    EXPECT_EQ(file_error(parts.report, 15, "/p/f", c.err), 15);
    EXPECT_STREQ(parts.report.detail.c_str(), c.detail);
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

// The console's kinds of line: which ones --silent hides, which go to standard error, which are
// debug lines, and which are carried out at once rather than left in the stream's buffer.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "report/console.h"

namespace {

enum class Kind { print, note, say, debug, debug_said, transport, warn };

void write(Console& con, Kind kind) {
  switch (kind) {
    case Kind::print: con.print("%s %d\n", "line", 1); break;
    case Kind::note: con.note("%s %d\n", "line", 1); break;
    case Kind::say: con.say("%s %d\n", "line", 1); break;
    case Kind::debug: con.debug("%s %d\n", "line", 1); break;
    case Kind::debug_said: con.debug_said("%s %d\n", "line", 1); break;
    case Kind::transport: con.transport("%s %d\n", "line", 1); break;
    case Kind::warn: con.warn("%s %d\n", "line", 1); break;
  }
}

// A console bound to two memory streams; `seen_*` is what has reached the memory without a
// flush of the test's own, `*_after_flush` what the streams hold in the end.
struct Bound {
  char* out_text = nullptr;
  size_t out_size = 0;
  char* err_text = nullptr;
  size_t err_size = 0;
  Console con;
  std::string seen_out, seen_err, out_after_flush, err_after_flush;

  Bound(bool silent, bool debug, Kind kind) {
    con.out = open_memstream(&out_text, &out_size);
    con.err = open_memstream(&err_text, &err_size);
    con.silent = silent;
    if (debug) ::setenv("ZIVURIVIVEZOZED", "", 1);
    else ::unsetenv("ZIVURIVIVEZOZED");
    write(con, kind);
    // open_memstream publishes its text only at a flush: whatever is here was flushed by the
    // console itself.
    seen_out = out_text != nullptr ? std::string(out_text, out_size) : "";
    seen_err = err_text != nullptr ? std::string(err_text, err_size) : "";
    std::fclose(con.out);
    std::fclose(con.err);
    out_after_flush.assign(out_text, out_size);
    err_after_flush.assign(err_text, err_size);
    std::free(out_text);
    std::free(err_text);
    ::unsetenv("ZIVURIVIVEZOZED");
  }
};

struct Case {
  Kind kind;
  bool silent;
  bool debug;
  const char* out;
  const char* err;
  bool flushed;
};

TEST(Console, EachKindOfLineGoesWhereItsRuleSays) {
  const Case cases[] = {
      {Kind::print, false, false, "line 1\n", "", false},
      {Kind::print, true, false, "line 1\n", "", false},
      {Kind::note, false, false, "line 1\n", "", false},
      {Kind::note, true, false, "", "", false},
      {Kind::say, false, false, "line 1\n", "", true},
      {Kind::say, true, false, "", "", false},
      {Kind::debug, false, false, "", "", false},
      {Kind::debug, true, true, "line 1\n", "", false},
      {Kind::debug_said, false, true, "line 1\n", "", true},
      {Kind::debug_said, true, true, "", "", false},
      {Kind::debug_said, false, false, "", "", false},
      {Kind::transport, false, false, "", "line 1\n", true},
      {Kind::transport, true, false, "", "", false},
      {Kind::warn, true, false, "", "line 1\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(c.kind) << " silent " << c.silent
                                    << " debug " << c.debug);
    Bound b(c.silent, c.debug, c.kind);
    EXPECT_EQ(b.out_after_flush, c.out);
    EXPECT_EQ(b.err_after_flush, c.err);
    // A line flushed at once is out before the next slow step; an unflushed one waits.
    std::string seen = b.seen_out + b.seen_err;
    EXPECT_EQ(!seen.empty(), c.flushed);
  }
}

// A library's callback hands its own format and arguments on, as libpci's warning handler does.
__attribute__((format(printf, 2, 3))) void library_says(Console& con, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  con.library_warning("libpci: ", fmt, ap);
  va_end(ap);
}

TEST(Console, LibraryWarningKeepsTheLibrarysOwnFormat) {
  char* text = nullptr;
  size_t size = 0;
  Console con;
  con.err = open_memstream(&text, &size);
  con.silent = true;
  library_says(con, "%s at %04x", "bad header", 0x2c);
  EXPECT_EQ(std::string(text, size), "libpci: bad header at 002c\n");
  std::fclose(con.err);
  std::free(text);
}

// ---- the log's records and the documents ----

// A memory stream and the text it has published so far.
struct Memory {
  char* text = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&text, &size);
  std::string published() const { return text != nullptr ? std::string(text, size) : ""; }
  ~Memory() {
    if (stream != nullptr) std::fclose(stream);
    std::free(text);
  }
};

struct LogCase {
  const char* what;
  bool full;             // the log is on a device that takes nothing
  const char* log_name;  // as the warning shows it, escaped
  int records;
  const char* log;       // what reached the log without a flush of the test's own
  const char* err;
};

TEST(ConsoleLog, RecordsAreCarriedOutAndALostOneIsToldOnce) {
  const LogCase cases[] = {
      {"kept", false, "run.log", 2, "rec 0\nrec 1\n", ""},
      {"lost", true, "run.log", 3, "",
       "WARNING: the log file run.log is incomplete: No space left on device.\n"},
      {"lost, odd name", true, "a\tb\n.log", 2, "",
       "WARNING: the log file a\\tb\\n.log is incomplete: No space left on device.\n"},
  };
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.what);
    Memory err;
    Memory memory_log;
    FILE* log = c.full ? std::fopen("/dev/full", "w") : memory_log.stream;
    ASSERT_NE(log, nullptr);
    Console con;
    con.err = err.stream;
    con.silent = true;  // the warning is no line that silent hides
    con.log_name = c.log_name;
    for (int i = 0; i < c.records; ++i) con.log_write(log, "rec %d\n", i);
    EXPECT_EQ(memory_log.published(), c.log);
    EXPECT_EQ(err.published(), c.err);
    if (c.full) {
      // Closing it fails the same way; the run has been told already.
      con.log_close(log);
      EXPECT_EQ(err.published(), c.err);
    }
  }
}

TEST(ConsoleLog, NoLogNoRecord) {
  Memory err;
  Console con;
  con.err = err.stream;
  con.log_write(nullptr, "%s", "lost");
  con.log_close(nullptr);
  EXPECT_EQ(err.published(), "");
}

TEST(ConsoleDocument, WholeAndCarriedOutAtOnce) {
  Memory doc;
  Console con;
  // A document longer than the stream's buffer and holding a zero byte arrives whole.
  std::string text(20000, 'x');
  text[7] = '\0';
  con.document(doc.stream, text);
  EXPECT_EQ(doc.published(), text);
  EXPECT_EQ(con.document_error(doc.stream), 0);
}

struct DocumentCase {
  const char* what;
  bool unbuffered;       // the write fails at once, leaving nothing for the flush to find
  bool errno_cleared;    // nothing since the failed write says why
  int error;
};

TEST(ConsoleDocument, AFailedWriteIsFoundWithItsReason) {
  const DocumentCase cases[] = {
      {"buffered", false, false, ENOSPC},
      {"unbuffered, reason kept", true, false, ENOSPC},
      {"unbuffered, reason lost since", true, true, EIO},
  };
  for (const DocumentCase& c : cases) {
    SCOPED_TRACE(c.what);
    FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    if (c.unbuffered) std::setvbuf(full, nullptr, _IONBF, 0);
    Console con;
    errno = 0;
    con.document(full, "<doc/>\n");
    if (c.errno_cleared) errno = 0;
    EXPECT_EQ(con.document_error(full), c.error);
    std::fclose(full);
  }
}

}  // namespace

/*
 * Renders the flash-error report for a code and detail as a string by writing it to a temporary
 * file and reading it back.
 */
#include <cstdio>
#include <string>

#include "report/report.h"
#include "report/xml.h"
#include "session/session.h"
#include "tests/direct/direct_run.h"

namespace direct_run {

std::string error_xml(int code, const char* detail) {
  init_session_texts();
  // Copying through "%s" keeps the detail from being read as a format string and truncates it to
  // fit error_detail.
  std::snprintf(error_detail, sizeof error_detail, "%s", detail);
  FILE* f = std::tmpfile();
  write_flash_error(f, serial_number, code);
  std::string text;
  // The write leaves the file position at its end, so the loop below would read nothing without
  // rewinding first.
  std::rewind(f);
  for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) text += static_cast<char>(c);
  std::fclose(f);
  return text;
}

}  // namespace direct_run

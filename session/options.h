// The run's options, scanned once from the command line and read by the session.
#pragma once

#include <cstdio>

#include "report/fixed_text.h"

class Console;

struct RunOptions {
  bool device_query;
  bool allow_downgrade;
  bool allow_rewrite;
  bool tpm_bypass;
  bool direct_flash;
  bool use_riza;
  bool no_reset;
  bool wait_for_log;
  bool reset_only;
  PathText output_path;
  PathText log_path;
};

struct Run;

// Defaults of a run: everything off, the default log path, no streams, the console not silent.
void init_run_options(Run& run);
// Scans the arguments into run.options and applies the rules. Returns 0; 5 when the TPM caution
// was refused; or, for a bad command line, the error it is refused with, its detail set: the run
// ends with that error (end_with_error) before anything else is done.
//
// `separate_document`, when given, is called once the command line asks for a device query on
// standard output, before anything else is printed: it keeps standard output for the document
// alone, sends every other line of the run to standard error, and returns the stream the document
// is to be written to. The whole run gives it; code that scans command lines on its own leaves the
// streams alone.
int scan_command_line(Run& run, int argc, char** argv, FILE* (*separate_document)(Console& console) = nullptr);

// The session: one run of the flasher from its command line to its exit status.
#pragma once

#include <cstdio>

#include "direct/direct.h"
#include "platform/pci.h"
#include "platform/smbios.h"
#include "report/console.h"
#include "report/report.h"
#include "session/options.h"
#include "vida/channel.h"
#include "vida/upload.h"

// The texts a run fills as it goes, which its lines, its log and its documents show.
struct SessionTexts {
  char current_version[16] = "";        // "%2d.%02d" of the running firmware; empty until read
  FixedText<255> new_version;           // the component's version
  char flash_action[16] = "";           // "upgrade", "downgrade", "rewrite" or "skip"
  char serial_number[21] = "[UNKNOWN]";  // "[UNKNOWN]" until read
};

// Everything one run holds, owned by run_session: each layer below is handed the part it uses.
struct Run {
  Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  Console console;
  Report report{console};
  RunOptions options{};
  SessionTexts texts;
  VidaChannel channel{console};
  PciLookup pci{report};
  SmbiosTable smbios;

  // The session's own progress.
  int exit_code = 0;
  bool channel_failed = false;
  bool query_written = false;  // a device query ends the run without the reboot wait
  PathText image_name;
  FILE* image_file = nullptr;
  ImageCheck image_check;                    // taken before the run asks
  Sha256Digest image_pieces[kImagePieces];  // the direct road's, taken with it
  PathText component_name;
  FILE* component_file = nullptr;
};

// Sets texts.flash_action from the current and the new version, compared as decimal numbers;
// "skip" when the channel could not be opened.
void decide_flash_action(SessionTexts& texts, bool channel_failed);

// The confirmation rule of every prompt: prints `prompt`, reads one answer. 1 for yes; 0 for a
// refusal, which has already been logged ("Session cancelled by user.").
int confirm(Run& run, const char* prompt);

// The whole run; returns the process exit status.
int run_session(int argc, char** argv);

// The session: one run of the flasher from its command line to its exit status.
#pragma once

#include <cstdio>

// Session texts, process-wide, filled as the run goes.
extern char current_version[16];   // "%2d.%02d" of the running firmware; empty until read
extern char new_version[256];      // the component's version
extern char flash_action[16];      // "upgrade", "downgrade", "rewrite" or "skip"
extern char serial_number[21];     // "[UNKNOWN]" until read

void init_session_texts();

// Sets flash_action from current_version and new_version, compared as decimal numbers; "skip" when
// the channel could not be opened.
void decide_flash_action(bool channel_failed);

// The confirmation rule of every prompt: prints `prompt`, reads one answer. 1 for yes; 0 for a
// refusal, which has already been logged ("Session cancelled by user.").
int confirm(const char* prompt);

// The whole run; returns the process exit status.
int run_session(int argc, char** argv);

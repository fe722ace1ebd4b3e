// The harness itself: a run's streams, status, input and files come back as the child left them.
#include <gtest/gtest.h>

#include "harness.h"

TEST(Harness, RunsAShellAndReadsItsFiles) {
  harness::Scratch dir;
  harness::Run run;
  run.program = "/bin/sh";
  run.args = {"-c", "read a; echo \"$a $TZ\"; echo err >&2; printf x > {dir}/l; exit 3"};
  run.input = "hello\n";
  run.log_file = "{dir}/l";
  harness::Result r = harness::run(dir, run);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "hello UTC\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.log, "x");
  EXPECT_TRUE(r.log_exists);
  EXPECT_FALSE(r.xml_exists);
}

// The input waits for the prompt, and what the test does at the prompt is there when the run
// reads its answer.
TEST(Harness, InputWaitsForThePromptAndItsAction) {
  harness::Scratch dir;
  dir.write("f", "before");
  harness::Run run;
  run.program = "/bin/sh";
  run.args = {"-c", "printf 'ask? '; read a; echo \"$a $(cat {dir}/f)\""};
  run.input = "yes\n";
  run.input_after = "ask? ";
  run.at_input = [&dir] { dir.write("f", "after"); };
  harness::Result r = harness::run(dir, run);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ask? yes after\n");
}

TEST(Harness, LintFindsIllFormedDocuments) {
  EXPECT_EQ(harness::xml_lint("<?xml version=\"1.0\"?>\n<a/>\n<?xml version=\"1.0\"?>\n<b/>\n"), "");
  EXPECT_NE(harness::xml_lint("<?xml version=\"1.0\"?>\n<a b=\"\"\"/>\n"), "");
  EXPECT_EQ(harness::xml_documents("<?xml ?><a/><?xml ?><b/>").size(), 2u);
}

TEST(Harness, HeaderMatchesTheStandardTimeText) {
  EXPECT_EQ(harness::log_header(harness::kClockStart),
            "------------------------------------------------------------\n"
            "Startup session beginning: Tue Nov 14 22:13:20 2023\n"
            "------------------------------------------------------------\n");
}

/*
 * Tests runProcess, which runs a program from a path and an argument list under ProcessOptions and
 * returns a ProcessResult. The tests check that arguments reach the child literally, that a failed
 * start and the exit status are reported, that output is captured or discarded, that large output
 * on both streams drains together, that environment and standard input are passed, and that the
 * child inherits no stray descriptor.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace kestrune {
namespace {

TEST(ChildProcessTest, ArgumentsAreNeverInterpretedByAShell) {
  ProcessOptions capture;
  capture.captureOutput = true;
  // printf reuses its format for each argument, so each comes out followed by a bar, and any shell
  // expansion of $(id), ; or * would change the text.
  ProcessResult result =
      runProcess("/usr/bin/printf", {"%s|", "a b", "$(id)", "; rm -rf /", "*"}, capture);
  ASSERT_TRUE(result.succeeded());
  EXPECT_EQ(result.output, "a b|$(id)|; rm -rf /|*|");
}

TEST(ChildProcessTest, ReportsStartFailureAndExitStatus) {
  // A path that doesn't exist gives a result that was never started, not an exit status.
  ProcessResult missing = runProcess("/nonexistent/tool", {});
  EXPECT_FALSE(missing.started);
  EXPECT_FALSE(missing.succeeded());

  ProcessResult failing = runProcess("/bin/sh", {"-c", "exit 3"});
  EXPECT_TRUE(failing.started);
  EXPECT_EQ(failing.exitStatus, 3);
  EXPECT_FALSE(failing.succeeded());

  // Not captured: output goes to the null device, not to our standard output.
  ProcessResult quiet = runProcess("/bin/sh", {"-c", "echo out; echo err >&2"});
  EXPECT_TRUE(quiet.succeeded());
  EXPECT_TRUE(quiet.output.empty());
}

TEST(ChildProcessTest, CapturesBothStreamsWithoutDeadlockAndSetsEnvironment) {
  ProcessOptions options;
  options.captureOutput = true;
  options.captureErrorOutput = true;
  options.environment = {"KESTRUNE_PROBE=seen", "HOME=/replaced"};
  // More than a pipe buffer on both streams at once.
  ProcessResult result = runProcess(
      "/bin/sh",
      {"-c",
       "head -c 200000 /dev/zero; head -c 100000 /dev/zero >&2; echo \"$KESTRUNE_PROBE $HOME\""},
      options);
  ASSERT_TRUE(result.succeeded());
  // Standard output holds 200000 zero bytes and then the echo line, so the line starts at offset
  // 200000 and shows that HOME was replaced.
  EXPECT_EQ(result.output.size(), 200000u + std::string("seen /replaced\n").size());
  EXPECT_EQ(result.output.substr(200000), "seen /replaced\n");
  EXPECT_EQ(result.errorOutput.size(), 100000u);
}

TEST(ChildProcessTest, OnlyStandardDescriptorsAreInherited) {
  int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaked, 0);
  ProcessOptions capture;
  capture.captureOutput = true;
  // The listing shows the child's open descriptors, and the inherited one would add an entry.
  ProcessResult result = runProcess("/bin/ls", {"/proc/self/fd"}, capture);
  ::close(leaked);
  ASSERT_TRUE(result.succeeded());
  // ls itself opens one descriptor for the listing: 0, 1, 2 and that one.
  EXPECT_EQ(result.output, "0\n1\n2\n3\n");
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

TEST(ChildProcessStandardInputTest, GivenInputReachesTheChild) {
  ProcessOptions options;
  options.captureOutput = true;
  options.standardInput = std::string("line one\nline two\n");
  // cat copies its standard input to its output, so the captured text equals the given text.
  ProcessResult result = runProcess("/bin/cat", {}, options);
  EXPECT_TRUE(result.succeeded());
  EXPECT_EQ(result.output, "line one\nline two\n");
}

}  // namespace
}  // namespace kestrune

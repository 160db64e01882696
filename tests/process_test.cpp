#include "util/process.h"

#include <signal.h>

#include <gtest/gtest.h>

namespace tarrow {
namespace {

TEST(ProcessTest, CollectsBothStreamsAndTheExitStatus) {
  auto r = runProcess({"sh", "-c", "echo out; echo err >&2; echo \"$1\"; exit 3", "sh", "a b;$(x)"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->output, "out\nerr\na b;$(x)\n");  // arguments travel as they are
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->statusText(), "exit status 3");
}

TEST(ProcessTest, StdinIsEmptyAndSignalsAreReported) {
  auto r = runProcess({"sh", "-c", "cat; kill -TERM $$"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->output, "");
  EXPECT_EQ(r->signal, SIGTERM);
  EXPECT_EQ(r->statusText(), "signal 15");
}

// A caller that blocks signals for its own use does not pass the mask on.
TEST(ProcessTest, ChildStartsWithNoSignalBlocked) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  auto r = runProcess({"sh", "-c", "kill -TERM $$; echo survived"});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->signal, SIGTERM) << r->output;
}

TEST(ProcessTest, MissingProgramIsAnError) {
  auto r = runProcess({"no-such-program-here"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "start no-such-program-here: No such file or directory");
}

}  // namespace
}  // namespace tarrow

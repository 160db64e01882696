#include "util/process.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/server_process.h"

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

// Input handed in is the program's standard input, then its end; a program that does
// not read it fails nothing (no broken-pipe signal reaches the caller). Too long an
// input is refused before anything runs.
TEST(ProcessTest, InputGoesToStandardInput) {
  auto r = runProcess({"sh", "-c", "read a; read b; echo \"[$a|$b]\"; cat"}, "pw one\npw two\nrest");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->output, "[pw one|pw two]\nrest");
  auto ignored = runProcess({"sh", "-c", "exec 0<&-; exit 4"}, std::string(kMaxProcessInput, 'x'));
  ASSERT_TRUE(ignored.ok()) << ignored.error().message();
  EXPECT_EQ(ignored->exitCode, 4);
  EXPECT_FALSE(runProcess({"sh", "-c", "touch never"}, std::string(kMaxProcessInput + 1, 'x')).ok());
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

// A tool never outlives the server that started it: killed with SIGKILL, the server
// takes its children along (a servicing tool must not go on changing an image).
TEST(ProcessTest, ChildDiesWithTheProcessThatStartedIt) {
  testing::ScratchDir dir;
  const std::string pidFile = dir / "child.pid";
  pid_t server = ::fork();
  if (server == 0) {
    auto r = runProcess({"sh", "-c", "echo $$ > \"$1\".tmp && mv \"$1\".tmp \"$1\" && exec sleep 60", "sh", pidFile});
    ::_exit(r.ok() ? 0 : 1);
  }
  ASSERT_GT(server, 0);
  pid_t child = 0;
  for (int i = 0; i < 500 && child == 0; ++i) {
    std::ifstream(pidFile) >> child;
    if (child == 0) ::usleep(10000);
  }
  ASSERT_GT(child, 0) << "the tool did not start";
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = ::kill(child, 0) != 0;  // reaped by init once it has died
    if (!gone) ::usleep(10000);
  }
  EXPECT_TRUE(gone) << "the tool outlived the server";
  if (!gone) ::kill(child, SIGKILL);
}

// Tools are found by name on PATH: the first executable regular file wins; a
// directory or a file without the execute bit of that name is passed over.
TEST(ProcessTest, ToolsAreFoundByNameOnThePath) {
  testing::ScratchDir dir;
  namespace fs = std::filesystem;
  for (const char* d : {"a", "b", "c", "d"}) fs::create_directories(dir / d);
  fs::create_directories(dir / "a/tool.exe");  // a directory
  std::ofstream(dir / "b/tool.exe") << "#!/bin/sh\necho wrong\n";  // not executable
  std::ofstream(dir / "c/tool.exe") << "#!/bin/sh\nprintf '%s|' \"$@\"; echo; exit 4\n";
  ::chmod((dir / "c/tool.exe").c_str(), 0755);
  std::ofstream(dir / "d/tool.exe") << "#!/bin/sh\necho later\n";
  ::chmod((dir / "d/tool.exe").c_str(), 0755);

  std::string saved = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (dir / "a:" + dir / "b:" + dir / "c:" + dir / "d").c_str(), 1);
  auto found = findProgram("tool.exe");
  auto ran = runProgram("tool.exe", {"user", "x y", "/add"});
  auto missing = runProgram("net.exe", {});
  auto pathLike = findProgram("c/tool.exe");
  setenv("PATH", saved.c_str(), 1);

  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(*found, dir / "c/tool.exe");
  ASSERT_TRUE(ran.ok()) << ran.error().message();
  EXPECT_EQ(ran->output, "user|x y|/add|\n");
  EXPECT_EQ(ran->statusText(), "exit status 4");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(ErrProgramNotFound));
  EXPECT_TRUE(pathLike.error().is(ErrProgramNotFound)) << "only plain names are looked up";
}

// The command line a Windows program splits back into exactly the arguments given.
TEST(ProcessTest, WindowsCommandLineQuoting) {
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {{"C:\\Windows\\system32\\net.exe", "user", "VSQ1", "/add"}, "C:\\Windows\\system32\\net.exe user VSQ1 /add"},
      {{"net.exe", "/remark:Ostrevaine direct capture"}, "net.exe \"/remark:Ostrevaine direct capture\""},
      {{"x", ""}, "x \"\""},
      {{"x", "say \"hi\""}, "x \"say \\\"hi\\\"\""},
      {{"x", "C:\\dir with space\\"}, "x \"C:\\dir with space\\\\\""},
      {{"x", "a\\\\\"b c"}, "x \"a\\\\\\\\\\\"b c\""},
      {{"x", "a\\b"}, "x a\\b"},
  };
  for (const auto& c : cases) EXPECT_EQ(windowsCommandLine(c.argv), c.want) << c.want;
}

}  // namespace
}  // namespace tarrow

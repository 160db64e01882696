/*
 * Writes each fake tool as a shell script in the scratch directory. Each script appends a
 * tab-separated line with its name and arguments to calls.log, then runs the test's snippet. calls
 * reads that log back, one call per line, and splits each line on tabs.
 */
#include "support/fake_tools.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace tarrow::testing {

FakeTools::FakeTools() {
  for (const char* name : {"net.exe", "icacls.exe", "dism.exe"}) behave(name, "exit 0");
}

std::string FakeTools::pathValue() const {
  const char* own = getenv("PATH");
  // The scratch directory comes first so its scripts shadow real tools; when PATH is unset, the
  // usual system directories follow.
  return dir() + ":" + (own ? own : "/usr/bin:/bin");
}

std::string FakeTools::pathEnv() const { return "PATH=" + pathValue(); }

void FakeTools::behave(const std::string& name, const std::string& shell) {
  std::string path = dir_ / name, tmp = path + ".tmp";
  {
    std::ofstream f(tmp);
    f << "#!/bin/sh\n"
      << "TOOLS='" << dir() << "'\n"
      << "line=" << name << "\n"
      << "for a in \"$@\"; do line=\"$line\t$a\"; done\n"
      << "printf '%s\\n' \"$line\" >> \"$TOOLS/calls.log\"\n"
      << shell << "\n";
  }
  ::chmod(tmp.c_str(), 0755);
  ::rename(tmp.c_str(), path.c_str());  // never a half-written script on the path
}

void FakeTools::remove(const std::string& name) { ::unlink((dir_ / name).c_str()); }

std::vector<std::vector<std::string>> FakeTools::calls() const {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(readWholeFile(dir_ / "calls.log"));
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> call;
    size_t start = 0;
    for (;;) {
      size_t tab = line.find('\t', start);
      // A logged line "net.exe\tuser\t/add" gives {"net.exe", "user", "/add"}, and the last field
      // runs to the end of the line.
      call.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    out.push_back(std::move(call));
  }
  return out;
}

void FakeTools::clearCalls() { ::unlink((dir_ / "calls.log").c_str()); }

}  // namespace tarrow::testing

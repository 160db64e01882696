#include "server/procstats.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace tarrow::server {

namespace {

// Seconds since 1970 at which the system booted ("btime" of /proc/stat).
double bootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  double value = 0;
  while (in >> key) {
    if (key == "btime" && in >> value) return value;
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

}  // namespace

processStats readProcessStats() {
  processStats s;
  std::ifstream in("/proc/self/stat");
  std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name (field 2) is in parentheses and may hold blanks: read after it.
  if (size_t close = line.rfind(')'); close != std::string::npos) {
    std::istringstream fields(line.substr(close + 2));
    std::vector<std::string> f((std::istream_iterator<std::string>(fields)), std::istream_iterator<std::string>());
    // f[0] is field 3 (state): field n is f[n - 3].
    if (f.size() > 21) {
      double tick = double(sysconf(_SC_CLK_TCK));
      s.cpuSeconds = (std::stod(f[11]) + std::stod(f[12])) / tick;  // utime, stime
      s.threads = std::stoll(f[17]);
      if (double boot = bootTime(); boot > 0) s.startTime = boot + std::stod(f[19]) / tick;
      s.residentBytes = std::stoull(f[21]) * uint64_t(sysconf(_SC_PAGESIZE));
    }
  }
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++s.openDescriptors;
    closedir(d);
    --s.openDescriptors;  // the directory's own
  }
  return s;
}

}  // namespace tarrow::server

/*
 * Linux versions of the platform hooks, read from the open-file limit and the SIGPIPE disposition.
 */
#include <signal.h>
#include <sys/resource.h>

#include "http/platform.h"

namespace tarrow::http {

size_t connectionsForDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 60000;
  size_t n = static_cast<size_t>(rl.rlim_cur);
  // A limit of 4096 gives 3072 connections; a limit of 1000 gives 500.
  return n > 2048 ? n - 1024 : n / 2;
}

void ignoreBrokenPipe() { signal(SIGPIPE, SIG_IGN); }

}  // namespace tarrow::http

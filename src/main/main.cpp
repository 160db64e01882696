// ostrevaine-server: the Tarrow's program entry.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "main/cli.h"
#include "main/run.h"
#include "main/service.h"

int main(int argc, char** argv) {
  using namespace tarrow::cli;
  std::vector<std::string> args(argv, argv + argc);
  switch (dispatchWord(args)) {
    case Dispatch::usage:
      std::cerr << usageText() << "\n";
      return 0;
    case Dispatch::serviceControl:
      runServiceControl(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
    case Dispatch::run:
      break;
  }
  runOptions opts = parseRunFlags("run", std::vector<std::string>(args.begin() + 1, args.end()));
  // A failed question about how the process was started means a console run.
  if (auto svc = startedAsService(); svc.ok() && *svc) {
    int status = runService(opts);
    // Connection and handler threads may still be running: end without running
    // static destructors under them. Every file the server writes is already complete.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  runConsole(opts);
}

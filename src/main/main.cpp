// ostrevaine-server: the Tarrow's program entry.
#include <iostream>
#include <string>
#include <vector>

#include "main/cli.h"
#include "main/run.h"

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
  runConsole(opts);
}

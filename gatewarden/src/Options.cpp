#include "gatewarden/src/Options.hpp"

#include <unistd.h>

namespace gatewarden {

const char* const kUsageText =
    "Usage Example:\n"
    "    gatewarden [-p] [-d] [-i] [-w] [-e] [-x]\n"
    "where:\n"
    "    -p log to STDOUT\n"
    "    -d log level DEBUG\n"
    "    -i log level INFO\n"
    "    -w log level WARNING\n"
    "    -e log level ERROR\n"
    "    -x automatic stop after 10 seconds";

std::optional<Options> parseOptions(int argc, char* argv[]) {
  Options options;
  // getopt's own complaint about an unknown option would come before the
  // usage text; the usage text is all that is printed.
  opterr = 0;
  optind = 1;
  int option = 0;
  while ((option = ::getopt(argc, argv, "pdiwexh")) != -1) {
    switch (option) {
      case 'p': options.logToStdout = true; break;
      case 'd': options.logThreshold = 7; break;
      case 'i': options.logThreshold = 6; break;
      case 'w': options.logThreshold = 4; break;
      case 'e': options.logThreshold = 3; break;
      case 'x': options.autoStop = true; break;
      default: return std::nullopt;
    }
  }
  return options;
}

}  // namespace gatewarden

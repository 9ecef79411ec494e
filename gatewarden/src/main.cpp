// gatewarden: the authorisation manager daemon.
#include <cstdio>
#include <exception>

#include "framework/ExceptionText.hpp"
#include "gatewarden/src/Options.hpp"
#include "gatewarden/src/StartUp.hpp"
#include "gatewarden/src/logger/Logger.hpp"

// Unusable options end the run with the usage text before any logging exists. Logging starts ahead
// of the try block, so a failure in runGatewarden can be logged; both cases exit with 1.
int main(int argc, char* argv[]) {
  const auto options = gatewarden::parseOptions(argc, argv);
  if (!options) {
    std::fputs(gatewarden::kUsageText, stdout);
    return 1;
  }
  gatewarden::startLogging(*options);
  try {
    return gatewarden::runGatewarden(*options);
  } catch (...) {
    WALLBOX_LOG(2, "Gatewarden failed to start: %s", framework::currentExceptionText().c_str());
    return 1;
  }
}

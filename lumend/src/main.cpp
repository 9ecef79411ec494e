// lumend: the charging daemon of the wallbox.

#include "framework/ExceptionText.hpp"
#include "lumend/src/app/Environment.hpp"
#include "lumend/src/app/StartUp.hpp"
#include "lumend/src/logging/Log.hpp"

int main(int argc, char* argv[])
{
    charging::logToStderrWhenAsked();
    try {
        return charging::runLumend(argc > 0 && argv[0] ? argv[0] : "lumend");
    } catch (...) {
        charging::log(LOG_CRIT, "Charging Daemon failed to start: %s", morvend::currentExceptionText());
        return 1;
    }
}

// lumend: the charging daemon of the wallbox.

#include "framework/ExceptionText.hpp"
#include "framework/Logger.hpp"
#include "lumend/src/app/StartUp.hpp"

int main(int argc, char* argv[])
{
    // Records with the fields of libkex's journal function, as before;
    // LUMEND_LOG=stderr sends them to standard error.
    framework::startLogging(framework::kexJournalFields(), "LUMEND_LOG");
    try {
        return charging::runLumend(argc > 0 && argv[0] ? argv[0] : "lumend");
    } catch (...) {
        WALLBOX_LOG(LOG_CRIT, "Charging Daemon failed to start: %s", framework::currentExceptionText().c_str());
        return 1;
    }
}

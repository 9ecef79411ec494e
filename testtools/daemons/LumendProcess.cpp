/*
 * Prepares the options lumend is launched with; readiness hangs on one exact log line, scheduler
 * start, which can be matched because LUMEND_LOG sends the log to standard error.
 */
#include "LumendProcess.hpp"

namespace lumend::test {

LumendProcess::LumendProcess(const testtools::PrivateBus& bus, const testtools::TempDirectory& state)
    : DaemonProcess(bus, {})
{
    options().busName = busName;
    options().argv = {LUMEND_PROGRAM};
    options().environment = {{"STATE_DIRECTORY", state.path()},
                             {"LUMEND_LOG", "stderr"},
                             {"LUMEND_ENTRY_DEFINITION_FILE", entryDefinitionFile()}};
    options().ready = loggedLine("<6>Starting scheduler loop!");
}

const char* LumendProcess::entryDefinitionFile()
{
    return LUMEND_ENTRY_DEFINITION_FILE;
}

}  // namespace lumend::test

#pragma once

// The lumend program under test: started on a private bus with its state
// directory in a temporary directory, the build tree's entry definitions
// and its log on standard error ("<priority>text" lines); it counts as
// started once it owns its name and has started its evaluation.

#include <DaemonProcess.hpp>
#include <PrivateBus.hpp>
#include "testtools/tempdir/TempDirectory.hpp"

namespace lumend::test {

class LumendProcess : public testtools::DaemonProcess {
public:
    static constexpr const char* busName = "com.kovanta.lumend";
    static constexpr const char* root = "/com/kovanta/ChargingManagement1";
    static constexpr const char* container = "/com/kovanta/ChargingManagement1/PowerBoards";
    static constexpr const char* management = "com.kovanta.ChargingManagement1";
    static constexpr const char* extension = "com.kovanta.ChargingManagement1.Extension";
    static constexpr const char* config1 = "com.kovanta.Config1";

    // `state` is the state directory (STATE_DIRECTORY); it must outlive
    // the process.
    LumendProcess(const testtools::PrivateBus& bus, const testtools::TempDirectory& state)
        : DaemonProcess(bus, options(state))
    {
    }

private:
    static testtools::DaemonOptions options(const testtools::TempDirectory& state)
    {
        testtools::DaemonOptions options;
        options.busName = busName;
        options.argv = {LUMEND_PROGRAM};
        options.environment = {{"STATE_DIRECTORY", state.path()},
                               {"LUMEND_LOG", "stderr"},
                               {"LUMEND_ENTRY_DEFINITION_FILE", LUMEND_ENTRY_DEFINITION_FILE}};
        options.ready = loggedLine("<6>Starting scheduler loop!");
        return options;
    }
};

}  // namespace lumend::test

#pragma once

// The lumend program under test: started on a private bus with its state
// directory in a temporary directory, the build tree's entry definitions
// and its log on standard error ("<priority>text" lines); it counts as
// started once it owns its name and has started its evaluation.

#include <DaemonProcess.hpp>
#include <PrivateBus.hpp>
#include <TempDirectory.hpp>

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
    LumendProcess(const testtools::PrivateBus& bus, const testtools::TempDirectory& state);
    ~LumendProcess() { kill(); }

    // The shipped entry definitions in the source tree.
    static const char* entryDefinitionFile();
};

}  // namespace lumend::test

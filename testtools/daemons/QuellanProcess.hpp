#pragma once

// The quellan program under test: started on a private bus with its state
// directory (modbus_nmstate.db and what else it keeps) in a temporary
// directory and its log on standard error at debug ("<priority>text"
// lines), which its tests follow; it counts as started once it owns its
// name. The pause between two passes of its mode loop lasts 100 ms instead
// of 2 s (QUELLAN_PASS_PAUSE_MS), so that a change of mode or a restart is
// taken up at once; start({{"QUELLAN_PASS_PAUSE_MS", ""}}) keeps the 2 s.

#include <DaemonProcess.hpp>
#include <PrivateBus.hpp>
#include <TempDirectory.hpp>

#include <glibmm/variant.h>

#include <map>

namespace quellan::test {

class QuellanProcess : public testtools::DaemonProcess {
public:
    static constexpr const char* busName = "com.kovanta.quellan";
    static constexpr const char* object = "/com/kovanta/Hems1/ModBus";
    static constexpr const char* config1 = "com.kovanta.Config1";

    using Settings = std::map<Glib::ustring, Glib::VariantBase>;

    // `state` is the state directory (STATE_DIRECTORY); it must outlive
    // the process.
    QuellanProcess(const testtools::PrivateBus& bus, const testtools::TempDirectory& state);
    ~QuellanProcess() { kill(); }

    // Config1.SetConfiguration with `settings` (applied in key order).
    testtools::CallResult configure(const Settings& settings) const;
};

}  // namespace quellan::test

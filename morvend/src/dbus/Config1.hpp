#pragma once

#include "dbus/DaemonInterface.hpp"
#include "framework/DelayedSave.hpp"

namespace morvend::dbus {

// com.kovanta.Config1 on /com/kovanta/Morvend1: reads and changes the
// Morvend1 configuration (context()->configuration).
//
//   GetConfiguration(as keys) -> a{sv}: the current values of the keys (u
//     for MinimumStatusDuration, au for TxStartPoint and TxStopPoint).
//   SetConfiguration(a{sv}): all or nothing; an unknown key, a value of
//     another D-Bus type or one out of range fails with InvalidArgs
//     "Invalid argument: <reason>" and changes neither a value nor the save
//     timer. A success (re)starts the save timer: morvend.conf is written
//     60 s after the last successful call.
//
// Method calls run on the main-loop thread; the save (the framework's
// DelayedSave) runs on the timer thread (context()->timerTask).
class Config1 : public Interface {
public:
    static constexpr int saveDelay_ms = 60000;

    explicit Config1(DaemonContext* context);
    // Stops a pending save: the daemon saves once more after its main loop.
    ~Config1() override;

    Glib::VariantContainerBase onMethodCall(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                            const Glib::ustring& methodName,
                                            const Glib::VariantContainerBase& parameters) override;

private:
    Glib::VariantContainerBase getConfiguration(const Glib::VariantContainerBase& parameters) const;
    void setConfiguration(const Glib::VariantContainerBase& parameters);

    framework::DelayedSave delayedSave_;
};

}  // namespace morvend::dbus

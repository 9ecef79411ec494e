#pragma once

#include "dbus/DaemonInterface.hpp"

namespace morvend::dbus {

// com.kovanta.Config1 on /com/kovanta/Morvend1: reads and changes the
// Morvend1 configuration (context()->configuration).
//
//   GetConfiguration(as keys) -> a{sv}: the current values of the keys (u
//     for MinimumStatusDuration, au for TxStartPoint and TxStopPoint).
//   SetConfiguration(a{sv}): all or nothing; an unknown key, a value of
//     another D-Bus type or one out of range fails with InvalidArgs
//     "Invalid argument: <reason>" and changes nothing. A change is written
//     to morvend.conf before the call is answered, so that what a caller
//     was told is stored survives a crash or a power cut; when the file
//     cannot be written, the values go back to what they were and the call
//     fails with Failed "Failed to store configuration <path>".
//
// Method calls run on the main-loop thread, the write with them.
class Config1 : public Interface {
public:
    explicit Config1(DaemonContext* context);

    Glib::VariantContainerBase onMethodCall(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                            const Glib::ustring& methodName,
                                            const Glib::VariantContainerBase& parameters) override;

private:
    Glib::VariantContainerBase getConfiguration(const Glib::VariantContainerBase& parameters) const;
    void setConfiguration(const Glib::VariantContainerBase& parameters);
};

}  // namespace morvend::dbus

#pragma once

#include "dbus/DaemonInterface.hpp"

namespace morvend::dbus {

// com.kovanta.State2.Charging on every connector object
// (/com/kovanta/Morvend1/PowerBoards/<n>/Connectors/<m>): the connector
// machine's Status, ChargingSessionStatus, TransactionStatus,
// TransactionStartTime and TransactionStopTime (all u; the times are
// seconds since the epoch, low 32 bits). Each read takes the FSM mutex once
// (context()->stateMachines) and returns the machine's value at that moment;
// changes are announced by the machines themselves. TransactionStatus and
// TransactionStartTime of a held transaction whose vehicle tessard has not
// shown yet are not known (FsmHandle::readTransactionStatus): Get fails
// with "<name> is not known yet: ...", GetAll leaves them out.
class State2Charging : public Interface {
public:
    explicit State2Charging(DaemonContext* context);

    // UnknownProperty for another name; UnknownObject "Object <path>
    // unknown" for a path without a machine.
    Glib::VariantBase onGetProperty(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                    const Glib::ustring& propertyName) override;
};

}  // namespace morvend::dbus

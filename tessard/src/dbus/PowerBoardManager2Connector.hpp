#pragma once

#include "dbus/CallbackGuard.hpp"
#include "dbus/Interface.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace dbus {

// com.kovanta.PowerBoardManager2.Connector on every connector object
// manager 2 + "/PowerBoards/<n>/Connectors/<m>": the read-only view of one
// connector (charger and pilot state, limits, measurements, energies,
// availability) and its command Unlock. Every value is read from the core's
// ConnectorStatus at the moment of the call; nothing is cached.
//
// The constructor registers a changed-keys callback with every connector of
// the dependencies. For each change report the callback emits exactly one
// PropertiesChanged on the connector object, holding the current values of
// the reported keys that are signalled properties (in ascending name order)
// and nothing else; an empty dictionary when none is. The core cannot take
// the callbacks back: the destructor closes them (waiting for calls still
// running), after which they do nothing.
class PowerBoardManager2Connector : public Interface {
public:
    explicit PowerBoardManager2Connector(const Dependencies& dependencies);
    ~PowerBoardManager2Connector() override;

    Glib::VariantContainerBase onMethodCall(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                            const Glib::ustring& methodName,
                                            const Glib::VariantContainerBase& parameters) override;
    Glib::VariantBase onGetProperty(Glib::VariantBase& property, const Glib::ustring& sender,
                                    const Glib::ustring& objectPath, const Glib::ustring& propertyName) override;
    // Unlock runs on the call worker.
    Execution executionOf(const Glib::ustring& methodName, const Glib::VariantContainerBase& parameters) const override;

    // The value of one property of this interface read from `connector`, of
    // its declared type; unknownPropertyError for another name. Any thread.
    static Glib::VariantBase readProperty(PowerBoardManager::ConnectorStatus& connector,
                                          const Glib::ustring& propertyName);

    // The change report of the core for one connector (numbers from 1):
    // emits PropertiesChanged as described above. Runs on the core's
    // notification threads, several at once; never throws: a failure (an
    // unknown connector, a value that cannot be read, a signal that cannot
    // be sent) is logged and no signal goes out for that report.
    void onChangedKeys(std::uint32_t board, std::uint32_t connector, const std::vector<std::string>& keys) const;

private:
    PowerBoardManager::ConnectorStatus& connectorAt(const Glib::ustring& objectPath) const;

    CallbackGuard guard_;
};

}  // namespace dbus

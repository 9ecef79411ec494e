#pragma once

#include "IssuesPublisher.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// What morvend uses of tessard, on a private bus: the topology (Info1), the
// connector properties (PowerBoardManager2.Connector) with their
// PropertiesChanged, UpdateChargerLockedByError on /com/kovanta/charging, and
// State2.Issues on every board and connector object.
class FakeTessard : public FakeIssuePeer {
public:
    static constexpr const char* managerPath = "/com/kovanta/PowerBoardManager2";
    static constexpr const char* connectorInterface = "com.kovanta.PowerBoardManager2.Connector";

    static std::string boardPath(std::uint32_t board);
    static std::string connectorPath(std::uint32_t board, std::uint32_t connector);

    // `boards` boards with `connectors` connectors each; every connector
    // operative, no vehicle (AvailabilityState 1, ChargerState 0, PilotState
    // 0, CurrentLimit 16000).
    FakeTessard(const std::string& address, std::uint32_t boards = 1, std::uint32_t connectors = 1);

    // Sets connector properties without announcing them (start-up values).
    void setConnector(std::uint32_t board, std::uint32_t connector, std::uint32_t availability,
                      std::uint32_t charger, std::int32_t pilot, std::int32_t currentLimit = 16000);
    // Announces changed connector properties in one PropertiesChanged (the
    // values are also kept for later reads).
    void changeConnector(std::uint32_t board, std::uint32_t connector,
                         const std::map<Glib::ustring, Glib::VariantBase>& changed);
    // UpdateChargerLockedByError (au).
    void lockedByError(const std::vector<guint32>& codes);
};

#pragma once

#include "framework/BootId.hpp"

#include <cstdint>
#include <string>

// When the transaction of storedTransaction() began (s since the epoch).
constexpr std::uint32_t storedTransactionStart = 1700000000;

// The text of a sessions.json that the boot `bootId` (by default this one)
// wrote while connector (1, 1) had a session with a transaction running since
// storedTransactionStart: what morvend finds when it starts again in the
// middle of a charge.
inline std::string storedTransaction(const std::string& bootId = framework::currentBootId())
{
    return R"({"BootId": ")" + bootId + R"(", "Connectors": [{"PowerBoard": "1", "Connector": "1",
        "ChargingSessionStatus": "1", "TransactionStatus": "1", "TransactionStartTime": ")" +
           std::to_string(storedTransactionStart) + R"(", "TransactionStopTime": "0"}]})";
}

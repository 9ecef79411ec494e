#pragma once

#include <cstdint>
#include <optional>

namespace charging {

// Reads the charging-session and transaction state of one connector, as the
// wallbox state daemon morvend publishes it. Implemented by dbus::Morvend;
// the profile manager replays these values at start-up.
class SessionStateReader {
public:
    virtual ~SessionStateReader() = default;

    // ChargingSessionStatus: 0 no session, 1 session active; none when it
    // cannot be read (the reader logs why). Unknown is neither: nothing is
    // decided from it.
    virtual std::optional<std::uint32_t> getChargingSessionStatus() = 0;

    // TransactionStatus: 0 no transaction, 1 transaction active; none when
    // it cannot be read.
    virtual std::optional<std::uint32_t> getTransactionStatus() = 0;
};

}  // namespace charging

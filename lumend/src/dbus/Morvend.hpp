#pragma once

// dbus::Morvend: lumend's client of the wallbox state daemon morvend
// (com.kovanta.morvend) for one connector: /com/kovanta/Morvend1/PowerBoards/
// <n>/Connectors/<m>, interface com.kovanta.State2.Charging. The daemon makes
// one per power board, for connector 1.
//
// - A framework PeerReader follows morvend's name and reads
//   ChargingSessionStatus and TransactionStatus of each owner, asking again
//   until they are read (a morvend that hangs keeps a read in flight and is
//   read the moment it answers). It follows the connector's
//   PropertiesChanged itself (PeerReaderSettings::followChanges): each of
//   the two values that the present owner signals is turned into the
//   charging::PowerBoardStatus call of its board (1: started, any other
//   value: ended), in the order declared (session, then transaction). A
//   value of another type than u is logged by the reader and ignored.
//   getChargingSessionStatus and getTransactionStatus give what was read, at
//   once: none while unknown (not read yet, morvend not on the bus), never
//   "ended".
// - When morvend's name gets a new owner (a restarted morvend), the client
//   replays both values as the profile manager's start-up does, once the new
//   owner has given them; so it does when its first subscription came late.
//   Meanwhile nothing is replayed, so a running transaction keeps its
//   profiles; a morvend that leaves ends nothing either.
// - A reader that cannot be made (no bus) is tried again every
//   subscribeRetry.
//
// Start-up waits for the first answer (firstReadDone) while the profile
// manager has not loaded its profiles yet: a client made with reportAtOnce
// false tells the manager nothing until startReporting(), after the
// manager's own replay of what the clients read.
//
// Threads: construct, destroy and call on the main-loop thread; signals,
// reads and replays run there.

#include "framework/dbus/PeerReader.hpp"
#include "lumend/src/dbus/ServiceDependencies.hpp"
#include "lumend/src/manager/SessionStateReader.hpp"

#include <giomm/dbusconnection.h>
#include <glibmm/variant.h>
#include <sigc++/connection.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dbus {

struct MorvendSettings {
    // The wait before a reader that could not be made is tried again.
    std::chrono::milliseconds subscribeRetry{5000};
    // The time-out of one read of the charging state (it stays in flight
    // until morvend answers) and the back-off before a read answered with an
    // error or without a value is asked again (followChanges is always on).
    framework::dbus::PeerReaderSettings reads;
    // Report to the profile manager from the construction on; false: only
    // after startReporting().
    bool reportAtOnce = true;
};

class Morvend final : public charging::SessionStateReader {
public:
    static constexpr const char* busName = "com.kovanta.morvend";
    static constexpr const char* chargingInterface = "com.kovanta.State2.Charging";
    static constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";

    // Keeps the bundle (only powerBoardStatus is used) and starts following
    // morvend's name, its state and the connector's signals. A failure is
    // logged ("Failure to subscribe for morvend propertychanged signal: %s")
    // and retried.
    Morvend(ServiceDependencies dependencies, std::uint32_t powerBoard, std::uint32_t connector,
            MorvendSettings settings = {});
    // Ends the subscription, the reads and the retries.
    ~Morvend() override;

    Morvend(const Morvend&) = delete;
    Morvend& operator=(const Morvend&) = delete;

    // The connector's ChargingSessionStatus / TransactionStatus as read of
    // morvend's present owner; none while not read. Logs the value
    // ("Got connector chargingSessionStatus: %s", debug) or why there is
    // none ("Could not retrieve ChargingSessionStatus property", debug).
    std::optional<std::uint32_t> getChargingSessionStatus() override;
    std::optional<std::uint32_t> getTransactionStatus() override;

    // Whether the present owner has answered (or failed) its first read, or
    // morvend is known not to be on the bus, or there is no bus: what
    // start-up waits for before the manager's replay.
    bool firstReadDone() const { return firstReadDone_; }
    // From now on tells the profile manager of every change (a client made
    // with reportAtOnce false). A state that is not read yet is replayed
    // once it is: the manager's start-up replay could not take it.
    void startReporting();

    // Whether the reader (and with it the signal subscription) is in place.
    bool subscribed() const { return reader_ != nullptr; }

    // "/com/kovanta/Morvend1/PowerBoards", plus "/<n>/Connectors/<m>" when
    // n is not 0.
    static std::string objectPath(std::uint32_t powerBoard, std::uint32_t connector);

private:
    bool subscribe();
    void retrySubscription();
    void onReport(const framework::dbus::PeerReader::Report& report);
    void onSignalled(const std::vector<std::string>& items);
    void replay(std::uint32_t session, std::uint32_t transaction);
    void reportSession(std::uint32_t session);
    void reportTransaction(std::uint32_t transaction);
    std::optional<std::uint32_t> readStatus(const char* property, const char* logName);

    const ServiceDependencies dependencies_;
    const std::uint32_t powerBoard_;
    const std::uint32_t connector_;
    const MorvendSettings settings_;

    Glib::RefPtr<Gio::DBus::Connection> connection_;
    std::unique_ptr<framework::dbus::PeerReader> reader_;
    sigc::connection retryTimer_;
    bool reporting_;
    // Replay the state of the present owner once it is read: a new owner,
    // or the first when the subscription came late.
    bool replayDue_ = false;
    // Replay the first owner as well (the subscription came late).
    bool replayFirstOwner_ = false;
    bool firstReadDone_ = false;
};

}  // namespace dbus

#pragma once

// dbus::Morvend: lumend's client of the wallbox state daemon morvend
// (com.kovanta.morvend) for one connector: /com/kovanta/Morvend1/PowerBoards/
// <n>/Connectors/<m>, interface com.kovanta.State2.Charging. The daemon makes
// one per power board, for connector 1.
//
// - It follows the connector's PropertiesChanged and turns each
//   ChargingSessionStatus and TransactionStatus it carries into the
//   charging::PowerBoardStatus call of its board (1: started, any other
//   value: ended); Status is only logged. A value of another type than u is
//   logged and ignored.
// - It reads both values for the profile manager's start-up replay
//   (SessionStateReader); a value it cannot read is none, never "ended".
// - A subscription that fails (no bus) is tried again every
//   subscribeRetry. When morvend's name gets a new owner (a restarted
//   morvend), the client reads both values again and replays them as at
//   start-up; so it does when its first subscription came late or a read
//   at start-up failed. A read that fails while morvend owns its name (it
//   answers nothing, or not yet) is tried again every readRetry until it
//   succeeds or the name changes hands: meanwhile nothing is replayed, so a
//   running transaction keeps its profiles.
//
// Threads: construct, destroy and call on the main-loop thread; signals,
// retries and the replay after a new owner run there (the replay reads
// morvend without blocking the loop).

#include "framework/dbus/NameOwnerFollower.hpp"
#include "lumend/src/dbus/ServiceDependencies.hpp"
#include "lumend/src/manager/SessionStateReader.hpp"

#include <giomm/dbusproxy.h>
#include <glibmm/variant.h>
#include <sigc++/connection.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace dbus {

struct MorvendSettings {
    // The wait before a failed subscription is tried again.
    std::chrono::milliseconds subscribeRetry{5000};
    // The wait before a failed read of the charging state is tried again
    // while morvend owns its name.
    std::chrono::milliseconds readRetry{5000};
};

class Morvend final : public charging::SessionStateReader {
public:
    static constexpr const char* busName = "com.kovanta.morvend";
    static constexpr const char* chargingInterface = "com.kovanta.State2.Charging";
    static constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";

    // Keeps the bundle (only powerBoardStatus is used), subscribes to the
    // connector's signals and starts following morvend's name. A failure is
    // logged ("Failure to subscribe for morvend propertychanged signal: %s")
    // and retried.
    Morvend(ServiceDependencies dependencies, std::uint32_t powerBoard, std::uint32_t connector,
            MorvendSettings settings = {});
    // Ends the subscription, the retries and any replay on its way.
    ~Morvend() override;

    Morvend(const Morvend&) = delete;
    Morvend& operator=(const Morvend&) = delete;

    // The connector's ChargingSessionStatus / TransactionStatus as a new
    // proxy reads them; none when morvend does not answer or has no value
    // ("Could not retrieve ChargingSessionStatus property", debug) or the
    // value is not a u. A failed read is replayed once morvend's name is
    // reported owned.
    std::optional<std::uint32_t> getChargingSessionStatus() override;
    std::optional<std::uint32_t> getTransactionStatus() override;

    // Whether the signal subscription and the name follower are in place.
    bool subscribed() const { return proxy_ && follower_; }

    // The handler of the subscription proxy's signals (public for tests).
    void onPropertiesChanged(const Glib::ustring& senderName, const Glib::ustring& signalName,
                             const Glib::VariantContainerBase& parameters);

    // "/com/kovanta/Morvend1/PowerBoards", plus "/<n>/Connectors/<m>" when
    // n is not 0.
    static std::string objectPath(std::uint32_t powerBoard, std::uint32_t connector);

private:
    bool subscribe();
    void retrySubscription();
    void onOwner(const framework::dbus::NameOwner& name);
    void replayLater();
    void readFailed(const std::string& why);
    void replay(std::uint32_t session, std::uint32_t transaction);
    void reportSession(std::uint32_t session);
    void reportTransaction(std::uint32_t transaction);
    std::optional<std::uint32_t> readStatus(const char* property, const char* logName);

    const ServiceDependencies dependencies_;
    const std::uint32_t powerBoard_;
    const std::uint32_t connector_;
    const MorvendSettings settings_;

    Glib::RefPtr<Gio::DBus::Proxy> proxy_;  // carries the subscription; empty until it succeeded
    sigc::connection signalConnection_;
    std::unique_ptr<framework::dbus::NameOwnerFollower> follower_;
    sigc::connection retryTimer_;
    // Read morvend again when the first owner is reported: the subscription
    // came late or a read failed (a read may run on the start-up thread).
    std::atomic<bool> replayOnFirstOwner_{false};
    // The next read after one that failed while morvend owned its name.
    sigc::connection readAgainTimer_;
    // Counts the replays; a replay's answer counts only while no later one
    // began and the owner it was asked of still owns the name.
    std::uint64_t replays_ = 0;
    // Failed reads since the last one that succeeded or the last new owner
    // (the first is logged at warning, the retries at debug).
    unsigned readFailures_ = 0;
    // False once the client is going; the replay's callback checks it.
    const std::shared_ptr<bool> alive_;
};

}  // namespace dbus

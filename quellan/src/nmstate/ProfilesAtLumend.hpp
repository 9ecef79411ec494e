#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace dbus {
class ProxyContainer;
}
namespace framework::dbus {
class NameOwnerFollower;
}

namespace nmstate {

// What quellan keeps track of about its charging profiles at lumend (all of
// purpose 0 on lumend's station object: a limit at stack level 1, id 0 of
// load management or of the HEMS's CurrentLimit, id 1 of the HEMS's
// ChargePower, and the safe current, id 2 at stack level 2), so that lumend
// holds what quellan would hand it now whichever of the two restarts:
//
// - A removal lumend did not take (its name had no owner, it was
//   restarting, it did not answer in time, it refused) stays pending. It
//   goes out again when lumend's name gets an owner, every retryInterval
//   while lumend refuses or does not answer, and with the next removal; an
//   add of a profile it would remove makes it moot (aboutToAdd). A removal
//   counts as done only once lumend answered it.
// - Whether load management's limit (id 0) may be at lumend: kept in the
//   file `recordFile`, so that a quellan that comes back in mode 0 or 1
//   removes it (a SIGKILL just after a change of mode, the mode changed in
//   the database, the database reset). Set before load management's add
//   goes out, cleared when a removal of id 0 was taken or the HEMS's limit
//   replaced it.
// - Who hands lumend a profile again when its name gets a new owner
//   (onNewOwner): a lumend that lost its file holds nothing of quellan's.
//
// Threads: remove, aboutToAdd and added wait for a call to lumend (up to a
// call time-out): any thread but the GLib main-loop thread. A worker of the
// object sends the pending removals. ownerChanged comes from the follower of
// lumend's name on the main-loop thread and runs the onNewOwner handlers
// there.
class ProfilesAtLumend {
public:
    // What a removal removes.
    enum class Removal {
        Everything,           // {"chargingProfilePurpose": 0}: ids 0, 1 and 2
        LoadManagementLimit,  // {"chargingProfileId": 0}
        SafeCurrent,          // {"chargingProfileId": 2}
    };
    // What an add hands lumend.
    enum class Addition {
        LoadManagementLimit,  // id 0, stack level 1: replaces id 0 or 1
        HemsLimit,            // id 0 (CurrentLimit) or 1 (ChargePower), stack level 1: replaces either
        SafeCurrent,          // id 2, stack level 2
    };
    struct Timing {
        std::chrono::milliseconds callTimeout{1000};    // of each RemoveChargingProfiles
        std::chrono::milliseconds retryInterval{5000};  // while lumend refuses or does not answer
    };
    using Handler = std::function<void()>;

    // `proxies` must outlive the object. `recordFile`: where the record of
    // load management's limit is kept (read here; empty: kept in memory
    // only). No file is the first start (not at lumend); a file that holds
    // neither text or cannot be read counts as "may be at lumend" (logged).
    ProfilesAtLumend(dbus::ProxyContainer& proxies, std::filesystem::path recordFile);
    ProfilesAtLumend(dbus::ProxyContainer& proxies, std::filesystem::path recordFile, Timing timing);
    // Stops the worker (waits for a removal it sends); what is still
    // pending is dropped.
    ~ProfilesAtLumend();
    ProfilesAtLumend(const ProfilesAtLumend&) = delete;
    ProfilesAtLumend& operator=(const ProfilesAtLumend&) = delete;

    // The time-out of the removals from now on.
    void setCallTimeout(std::chrono::milliseconds timeout);

    // Sends the removal together with every removal still pending, in one
    // RemoveChargingProfiles. True when lumend took it; otherwise it stays
    // pending ("Failed to remove profile: %s" at priority 3, "Removal of %s
    // kept until lumend takes it" at 6).
    bool remove(Removal removal);
    // Before an add goes out (whether lumend will take it or not): drops the
    // pending removals that would undo it ("The pending removal of %s is
    // dropped: quellan adds it again"), after a removal in flight, so that no
    // removal overtakes the add. LoadManagementLimit sets the record.
    void aboutToAdd(Addition addition);
    // After lumend took an add: the HEMS's limit has replaced load
    // management's, so the record is cleared.
    void added(Addition addition);

    // Whether load management's limit may be at lumend (the record).
    bool mayHoldLoadManagementLimit() const;
    // Whether a removal waits for lumend.
    bool hasPending() const;

    // lumend's name has `owner` (empty: none). An owner sends what is
    // pending, on the worker ("lumend has a new owner: sending the removal of
    // %s again"); a new one (not `initial`, the owner at the start of the
    // following) also runs the onNewOwner handlers. Does not wait.
    void ownerChanged(const std::string& owner, bool initial);
    // Follows lumend's name into ownerChanged. Construct and destroy the
    // follower on the thread whose GLib main loop should run the reports (see
    // framework::dbus::NameOwnerFollower), before this object goes. Throws
    // Glib::Error when the bus cannot be reached.
    std::unique_ptr<framework::dbus::NameOwnerFollower> followLumend();

    // Ends its handler's calls when it goes; it returns once a call that runs
    // has returned.
    class Subscription {
    public:
        ~Subscription();
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;

    private:
        friend class ProfilesAtLumend;
        Subscription(ProfilesAtLumend& owner, uint64_t id) : owner_(owner), id_(id) {}
        ProfilesAtLumend& owner_;
        const uint64_t id_;
    };
    // Runs `handler` whenever lumend's name gets a new owner, on the GLib
    // main-loop thread: it must return promptly (hand the add to a thread of
    // its own) and must not end a subscription. The subscription must not
    // outlive this object.
    std::unique_ptr<Subscription> onNewOwner(Handler handler);

private:
    using Ids = std::set<uint32_t>;
    enum class Outcome { Taken, LumendAbsent, Failed };

    Outcome send(const Ids& ids);
    void settle(const Ids& ids, Outcome outcome);
    void deliverPending();
    void work();
    void storeRecord(bool loadManagementLimit);

    dbus::ProxyContainer& proxies_;
    const std::filesystem::path recordFile_;

    // Held across every removal sent, and by aboutToAdd: an add never goes
    // out while a removal is in flight (taken before mutex_).
    std::mutex sendMutex_;
    mutable std::mutex mutex_;  // guards the members below
    std::condition_variable wakeUp_;
    Timing timing_;
    Ids pending_;                      // ids whose removal lumend has not taken
    bool loadManagementLimit_ = false;  // the record
    bool deliverNow_ = false;
    bool retryArmed_ = false;
    std::chrono::steady_clock::time_point retryAt_;
    bool quit_ = false;
    std::thread worker_;

    std::mutex subscribersMutex_;  // guards subscribers_ and nextSubscriber_; held while the handlers run
    std::map<uint64_t, Handler> subscribers_;
    uint64_t nextSubscriber_ = 0;
};

}  // namespace nmstate

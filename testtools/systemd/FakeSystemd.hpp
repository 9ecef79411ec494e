#pragma once

#include "FakeService.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testtools {

// A stand-in for systemd's D-Bus API (org.freedesktop.systemd1) on a private
// bus, as morvend's service monitor and vigild's service and network checks
// use it:
//
// - Manager (/org/freedesktop/systemd1, org.freedesktop.systemd1.Manager):
//   GetUnit(s) -> o of a loaded unit, else the error
//   org.freedesktop.systemd1.NoSuchUnit; LoadUnit(s) -> o, loading a unit
//   that is known but not loaded (an unknown one fails with NoSuchUnit);
//   Subscribe() -> (), after which the unit signals flow.
// - every unit added: /org/freedesktop/systemd1/unit/<escaped name> with
//   org.freedesktop.systemd1.Unit (Id, LoadState, ActiveState, SubState and,
//   once set, StateChangeTimestampMonotonic); a change of ActiveState emits
//   PropertiesChanged of that interface, but only once a client has called
//   Subscribe, as systemd does. The object is there whatever the unit's
//   Load, as systemd loads a unit when its object is read: LoadState is
//   "not-found" for Load::Unknown and "loaded" otherwise, unless a test set
//   another one (setLoadState: "masked", "stub", "merged" ...).
// - silent mode: no method call is answered (property reads included), as
//   with a systemd that hangs; callers run into their time-outs.
//
// Thread-safe; the calls are answered on the FakeService's own thread.
class FakeSystemd {
public:
    enum class Load {
        Loaded,     // GetUnit gives its path
        NotLoaded,  // GetUnit fails, LoadUnit loads it
        Unknown,    // GetUnit and LoadUnit fail (no unit file)
    };

    // The units morvend watches, in its order.
    static const std::vector<std::string>& watchedUnits();
    // systemd's object path of a unit: every byte outside [A-Za-z0-9], and a
    // leading digit, as "_" + two lower-case hex digits, e.g.
    // tessard_2eservice, _31abc_2eservice.
    static std::string unitPath(const std::string& unitName);

    // Connects to the bus at `address`; the name is owned by ownName().
    explicit FakeSystemd(const std::string& address);
    ~FakeSystemd();
    FakeSystemd(const FakeSystemd&) = delete;
    FakeSystemd& operator=(const FakeSystemd&) = delete;

    // Adds or replaces a unit ("name.service"). Its object is served at once.
    void addUnit(const std::string& name, const std::string& activeState = "active", Load load = Load::Loaded);
    // Sets ActiveState (a unit never added is added, loaded); a loaded unit
    // announces it when someone has subscribed.
    void setActiveState(const std::string& name, const std::string& activeState);
    // Sets LoadState as read from the unit's object (a unit never added is
    // added, loaded and active). GetUnit and LoadUnit still follow the Load.
    void setLoadState(const std::string& name, const std::string& loadState);
    // Sets StateChangeTimestampMonotonic (µs since boot) of a unit (a unit
    // never added is added, loaded and active), without a signal.
    void setStateChangeTimestamp(const std::string& name, std::uint64_t timestamp_us);

    void ownName() { service_.ownName(); }
    // While set, Subscribe fails with org.freedesktop.DBus.Error.AccessDenied
    // (still counted by callCount).
    void refuseSubscribe(bool refuse);
    bool subscribed() const;
    // Number of calls of a Manager method so far (silent mode's not counted).
    size_t callCount(const std::string& method) const;

    // While set, every method call that reaches the fake is dropped unanswered.
    void setSilent(bool silent);
    // Members of the calls dropped in silent mode ("Get", "GetUnit" ...), in order.
    std::vector<std::string> droppedCalls() const;

    testtools::FakeService& service() { return service_; }

    // What the silent mode's message filter shares with the bus thread of
    // the connection (it may outlive this object by a little).
    struct Silence;

private:
    struct Unit {
        Load load = Load::Unknown;
        std::string activeState = "inactive";
        std::string loadState;  // empty: derived from `load`
    };

    void serveUnit(const std::string& name, const Unit& unit);
    std::string pathOfLoaded(const std::string& name, bool load);
    // Adds a loaded, active unit unless known; true when it was known.
    bool ensureUnit(const std::string& name);

    mutable std::mutex mutex_;  // guards units_, subscribed_ and refuseSubscribe_
    std::map<std::string, Unit> units_;
    bool subscribed_ = false;
    bool refuseSubscribe_ = false;
    std::shared_ptr<Silence> silence_;
    unsigned filterId_ = 0;
    // Last: it goes first, ending its thread before the handlers' data goes.
    testtools::FakeService service_;
};

}  // namespace testtools

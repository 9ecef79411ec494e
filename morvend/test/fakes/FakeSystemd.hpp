#pragma once

#include "FakeService.hpp"

#include <map>
#include <mutex>
#include <string>
#include <vector>

// A stand-in for systemd's D-Bus API (org.freedesktop.systemd1) on a private
// bus, as morvend's service monitor uses it:
//
// - Manager (/org/freedesktop/systemd1, org.freedesktop.systemd1.Manager):
//   GetUnit(s) -> o of a loaded unit, else the error
//   org.freedesktop.systemd1.NoSuchUnit; LoadUnit(s) -> o, loading a unit
//   that is known but not loaded (an unknown one fails with NoSuchUnit);
//   Subscribe() -> (), after which the unit signals flow.
// - every loaded unit: /org/freedesktop/systemd1/unit/<escaped name> with
//   org.freedesktop.systemd1.Unit (Id, LoadState, ActiveState, SubState);
//   a change of ActiveState emits PropertiesChanged of that interface, but
//   only once a client has called Subscribe, as systemd does.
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
    // systemd's object path of a unit: every byte outside [A-Za-z0-9] as
    // "_" + two lower-case hex digits, e.g. tessard_2eservice.
    static std::string unitPath(const std::string& unitName);

    // Connects to the bus at `address`; the name is owned by ownName().
    explicit FakeSystemd(const std::string& address);

    // Adds or replaces a unit. A loaded unit is served at once.
    void addUnit(const std::string& name, const std::string& activeState = "active", Load load = Load::Loaded);
    // Sets ActiveState (a unit never added is added, loaded); a loaded unit
    // announces it when someone has subscribed.
    void setActiveState(const std::string& name, const std::string& activeState);

    void ownName() { service_.ownName(); }
    // While set, Subscribe fails with org.freedesktop.DBus.Error.AccessDenied
    // (still counted by callCount).
    void refuseSubscribe(bool refuse);
    bool subscribed() const;
    // Number of calls of a Manager method so far.
    size_t callCount(const std::string& method) const;

    testtools::FakeService& service() { return service_; }

private:
    struct Unit {
        Load load = Load::Unknown;
        std::string activeState = "inactive";
    };

    void serveUnit(const std::string& name, const Unit& unit);
    std::string pathOfLoaded(const std::string& name, bool load);

    mutable std::mutex mutex_;  // guards units_, subscribed_ and refuseSubscribe_
    std::map<std::string, Unit> units_;
    bool subscribed_ = false;
    bool refuseSubscribe_ = false;
    // Last: it goes first, ending its thread before the handlers' data goes.
    testtools::FakeService service_;
};

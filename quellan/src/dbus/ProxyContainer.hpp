#pragma once

#include "framework/dbus/PeerLane.hpp"
#include "framework/dbus/PeerReader.hpp"

#include <giomm/dbusconnection.h>
#include <glibmm/ustring.h>
#include <glibmm/variant.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace dbus {

// The one way quellan's components reach their peers.
//
// Reads: the values quellan reads of its peers (readSources()) are read by
// one framework PeerReader per peer, which follows the peer's name, reads
// each of its owners with a time-out and asks again until it answers; a
// peer that hangs keeps a read in flight and is read the moment it answers
// again. The readers follow the peers' PropertiesChanged themselves
// (PeerReaderSettings::followChanges), which keep the values current. The
// values that a peer announces by no PropertiesChanged (tessard's
// CombinedStaticCurrentLimit, morvend's CombinedIssueCode and its issue
// listing, GetListing) are asked again every `unannounced` period, morvend's
// also after each of its NewIssues and ClearedIssues. A value that is not
// read (no owner, no answer yet, not given, of another type) is unknown:
// value() gives none. A peer that leaves is unknown as a whole at once: all
// of its values go in one step, so no reader sees half of a departed peer.
// Nothing waits for a peer: value() answers at once, on any thread, from
// what was read. The readers live on the thread of the main loop that
// carries their reads (quellan's D-Bus thread), made and ended there with
// follow(); every change they see is copied under the container's lock for
// the other threads (the Modbus server, load management, the life
// monitors).
//
// Calls (AddChargingProfiles, RemoveChargingProfiles, ...) go on the
// system-bus connection, waited for up to a time-out on the calling thread,
// which must not be a main loop's. All calls of quellan to one peer, of
// every method and object and from every thread, go through that peer's one
// framework PeerLane: the peer carries them out in the order they were
// asked; a call whose time-out passed stays in the lane until the peer
// answers; a state quellan asserts (a profile, an authorisation) is a wish
// of a key, and a later wish of the key replaces one that has not gone out
// yet; a caller hears success only once nothing asked before it can still
// be carried out after it. A peer that hangs costs quellan the lane's few
// calls at the bus, however often its threads try.
class ProxyContainer {
public:
    // One object of a peer and the values quellan reads of it, each with its
    // D-Bus type.
    struct ReadSource {
        std::string service;
        framework::dbus::PeerSource source;
    };
    // tessard's board 1, connector 1 and its power boards' static limit;
    // morvend's connector 1, its box, its combined issue code and its issue
    // listing; gatewarden's board 1. `unannounced`: the refresh period of
    // what the peers announce by no PropertiesChanged.
    static std::vector<ReadSource> readSources(std::chrono::milliseconds unannounced = defaultRefresh);
    // The period after which what the peers do not announce is read again.
    static constexpr std::chrono::milliseconds defaultRefresh{2000};
    // The value of morvend's issue listing (GetListing of
    // State2.Issues.Extension on its root object) in value(): property
    // name "activeIssues", a(uussa{sv}).
    static constexpr const char* issueListing = "activeIssues";

    // A change of what is read of a peer object, for the D-Bus thread's
    // handler: the values a PropertiesChanged carried (of the declared
    // types) or a read gave anew, or `gone` when the peer left the bus and
    // every value of the object is unknown.
    struct Change {
        std::string service;
        std::string objectPath;
        std::string interface;
        framework::dbus::PeerReader::Values changed;
        bool gone = false;
    };
    using ChangeHandler = std::function<void(const Change&)>;

    // The readers of the peers and their signal subscriptions; values are
    // known while it lives. End it on the thread that made it.
    class Following;

    // Empty: nothing is read until follow().
    ProxyContainer();
    ~ProxyContainer();
    ProxyContainer(const ProxyContainer&) = delete;
    ProxyContainer& operator=(const ProxyContainer&) = delete;

    // Starts reading the peers on the calling thread's main context (the
    // default one when it has none of its own); `onChange` runs there with
    // every change. `reads`: the readers' time-out (past it a read is
    // reported failed and stays in flight) and the back-off (5 s; 1 s
    // doubling up to 1 min);
    // `unannounced`: see readSources(). Glib::Error when the system bus
    // cannot be reached.
    std::unique_ptr<Following> follow(ChangeHandler onChange = {},
                                      const framework::dbus::PeerReaderSettings& reads = {},
                                      std::chrono::milliseconds unannounced = defaultRefresh);

    // The value of `property` of `service`'s object `objectPath`,
    // `interface`, as read of the peer's present owner; none while it is
    // not read, and for what quellan does not read. Any thread; no bus
    // message.
    std::optional<Glib::VariantBase> value(const std::string& service, const std::string& objectPath,
                                           const std::string& interface, const std::string& property) const;

    // The system-bus connection for calls; Glib::Error when the bus cannot
    // be reached.
    Glib::RefPtr<Gio::DBus::Connection> connection() const;

    // Calls `method` of `interface` on `service`'s `objectPath` with
    // `parameters` through the service's lane (see above), as a wish of
    // `key` (the state it sets; empty: a request), and waits up to `timeout`
    // for the reply. Glib::Error as the call fails, Gio::Error TIMED_OUT
    // ("Timeout was reached") past the time-out, Gio::Error CANCELLED when a
    // later wish of the key replaced it before it went out. Any thread but
    // a main loop's.
    Glib::VariantContainerBase call(const std::string& service, const std::string& objectPath,
                                    const std::string& interface, const std::string& method,
                                    const Glib::VariantContainerBase& parameters, std::chrono::milliseconds timeout,
                                    const std::string& key = {}) const;

    // Broadcasts a signal of quellan on the system bus. A failure is logged
    // at priority 3 ("Failure when emitting signal: %s") and not thrown.
    void emitSignal(const Glib::ustring& objectPath, const Glib::ustring& interface,
                    const Glib::ustring& signalName, const Glib::VariantContainerBase& parameters) const;

private:
    using Key = std::tuple<std::string, std::string, std::string, std::string>;  // service, path, interface, property

    // Replaces what is known of `source` of `service` by `values`.
    void publish(const std::string& service, const framework::dbus::PeerSource& source,
                 const framework::dbus::PeerReader::Values& values);
    // Makes every value of `sources` of `service` unknown, in one step.
    void forget(const std::string& service, const std::vector<framework::dbus::PeerSource>& sources);

    mutable std::mutex mutex_;  // guards values_
    std::map<Key, Glib::VariantBase> values_;
    mutable std::mutex lanesMutex_;  // guards lanes_
    mutable std::map<std::string, std::shared_ptr<framework::dbus::PeerLane>> lanes_;  // by service
};

// One reader per peer service over its sources of readSources(), which
// follows the service's PropertiesChanged too. Made, used and ended on one
// thread, whose main context runs the reads and signals.
class ProxyContainer::Following {
public:
    Following(ProxyContainer& container, ChangeHandler onChange, const framework::dbus::PeerReaderSettings& reads,
              std::chrono::milliseconds unannounced);
    ~Following();
    Following(const Following&) = delete;
    Following& operator=(const Following&) = delete;

private:
    struct Peer {
        std::string service;
        std::vector<framework::dbus::PeerSource> sources;
        std::unique_ptr<framework::dbus::PeerReader> reader;
    };

    void onReport(Peer& peer, const framework::dbus::PeerReader::Report& report);
    void report(const Change& change);

    ProxyContainer& container_;
    const ChangeHandler onChange_;
    std::vector<std::unique_ptr<Peer>> peers_;
};

}  // namespace dbus

/*
 * Keeps a table of the latest values read from the peers and carries calls and signals the other
 * way. readSources() declares what is read, Following groups it into one reader per peer, and each
 * reader report passes through onReport(), which updates the table with publish() or forget() and
 * then tells the change handler. Other threads see only the table, through value(), under mutex_.
 * Outgoing calls do not touch it: call() picks the lane of the service under a second mutex and
 * waits there.
 */
#include "dbus/ProxyContainer.hpp"

#include "dbus/Peers.hpp"
#include "framework/ExceptionText.hpp"
#include "framework/Logger.hpp"
#include "framework/dbus/SystemBus.hpp"

#include <gio/gio.h>
#include <glibmm/error.h>

namespace dbus {

namespace {

using framework::dbus::PeerReader;
using framework::dbus::PeerSource;

// What `reader` holds now of its source `index`, declared as `source`.
PeerReader::Values heldValues(const PeerReader& reader, std::size_t index, const PeerSource& source)
{
    // An item the reader has no value for is left out rather than stored empty; publish() takes a
    // missing name as unknown.
    PeerReader::Values held;
    for (const auto& [name, type] : source.items)
        if (const auto value = reader.variant(index, name))
            held[name] = *value;
    return held;
}

}  // namespace

std::vector<ProxyContainer::ReadSource> ProxyContainer::readSources(std::chrono::milliseconds unannounced)
{
    // What morvend announces only by its issue signals (on the objects the
    // issues belong to, never the root).
    const std::vector<PeerSource::SignalName> issueSignals{{peers::morvendIssuesExtensionInterface, "NewIssues"},
                                                            {peers::morvendIssuesExtensionInterface, "ClearedIssues"}};
    PeerSource staticLimit = PeerSource::properties(peers::tessardPowerBoards, peers::tessardPowerBoardInterface,
                                                    {{"CombinedStaticCurrentLimit", "i"}});
    staticLimit.refreshEvery = unannounced;
    PeerSource issueCode =
        PeerSource::properties(peers::morvendRoot, peers::morvendIssuesBoxInterface, {{"CombinedIssueCode", "u"}});
    issueCode.refreshEvery = unannounced;
    issueCode.refreshOn = issueSignals;
    // A method call has no property name of its own, so its reply is filed under issueListing, and
    // value() finds it by that name like a property.
    PeerSource listing = PeerSource::call(peers::morvendRoot, peers::morvendIssuesExtensionInterface, "GetListing",
                                          {{issueListing, "a(uussa{sv})"}});
    listing.refreshEvery = unannounced;
    listing.refreshOn = issueSignals;
    // Entries of one service have to stay next to each other: Following compares an entry only
    // with the peer before it, and a split group would give that service two readers.
    return {
        {peers::tessard, PeerSource::properties(peers::tessardConnector, peers::tessardConnectorInterface,
                                                {{"PilotState", "i"},
                                                 {"ChargerState", "u"},
                                                 {"ActualCurrent", "ai"},
                                                 {"ActualRealPower", "ai"},
                                                 {"TotalPowerConsumption", "i"},
                                                 {"TotalCharge", "x"},
                                                 {"LastCharge", "x"}})},
        {peers::tessard, staticLimit},
        {peers::morvend, PeerSource::properties(peers::morvendConnector, peers::morvendChargingInterface,
                                                {{"Status", "u"},
                                                 {"TransactionStatus", "u"},
                                                 {"TransactionStartTime", "u"},
                                                 {"TransactionStopTime", "u"}})},
        {peers::morvend, PeerSource::properties(peers::morvendRoot, peers::morvendBoxInterface, {{"SystemReady", "b"}})},
        {peers::morvend, issueCode},
        {peers::morvend, listing},
        {peers::gatewarden,
         PeerSource::properties(peers::gatewardenBoard, peers::gatewardenStateInterface, {{"AuthorizedTag", "s"}})},
    };
}

// Builds the complete peer list first and creates the readers after it, since a reader is handed
// the finished source list of its peer. The container is held by reference and must outlive this
// object.
ProxyContainer::Following::Following(ProxyContainer& container, ChangeHandler onChange,
                                      const framework::dbus::PeerReaderSettings& reads,
                                      std::chrono::milliseconds unannounced)
    : container_(container), onChange_(std::move(onChange))
{
    for (const ReadSource& read : readSources(unannounced)) {
        // A new peer starts where the service changes: the seven entries of readSources() become
        // three peers with two, four and one sources. The position in `sources` is the index that
        // reports carry later.
        if (peers_.empty() || peers_.back()->service != read.service) {
            peers_.push_back(std::make_unique<Peer>());
            peers_.back()->service = read.service;
        }
        peers_.back()->sources.push_back(read.source);
    }
    // Resolved once, so the readers share one connection; a connection given in `reads` takes
    // precedence over the system bus.
    const auto connection = reads.connection ? reads.connection : framework::dbus::getSystemBusConnection();
    for (const auto& peer : peers_) {
        // The callback keeps this raw pointer. It stays valid because the Peer is allocated on its
        // own and peers_ keeps it for as long as its reader exists.
        Peer* const followed = peer.get();
        framework::dbus::PeerReaderSettings settings = reads;
        settings.connection = connection;
        settings.peer = peer->service;
        settings.followChanges = true;
        peer->reader = std::make_unique<PeerReader>(
            peer->service, peer->sources,
            [this, followed](const PeerReader::Report& report) { onReport(*followed, report); }, settings);
    }
}

ProxyContainer::Following::~Following()
{
    // The reader has to go before forget(): a report arriving in between would publish values that
    // nobody would remove again.
    for (const auto& peer : peers_) {
        peer->reader.reset();
        // Nothing is known of a peer that is not followed.
        container_.forget(peer->service, peer->sources);
    }
}

// Runs the handler without holding the container's mutex, so the handler may call value(). An
// exception ends here and does not travel back into the reader that delivered the report.
void ProxyContainer::Following::report(const Change& change)
{
    if (!onChange_)
        return;
    try {
        onChange_(change);
    } catch (...) {
        WALLBOX_LOG(LOG_ERR, "Handling a change of %s %s failed: %s", change.service.c_str(),
                    change.objectPath.c_str(), framework::currentExceptionText().c_str());
    }
}

void ProxyContainer::Following::onReport(Peer& peer, const PeerReader::Report& report)
{
    // An owner change in either direction empties the peer's table entries. For a new owner no
    // change is reported here: its first reads find nothing known, so each value they bring counts
    // as changed. An initial NoOwner report stays silent too, as there was nothing to lose.
    switch (report.change) {
    case PeerReader::Change::NewOwner:
    case PeerReader::Change::NoOwner:
        // The peer as a whole, in one step: no reader sees half of it.
        container_.forget(peer.service, peer.sources);
        // A peer that left: whoever decided on its values decides again.
        if (report.change == PeerReader::Change::NoOwner && !report.initial)
            for (const PeerSource& source : peer.sources)
                this->report({peer.service, source.objectPath, source.interfaceName, {}, true});
        return;
    case PeerReader::Change::Failed:
        return;  // what was read of this owner stays; the reader asks again
    case PeerReader::Change::Read:
        break;
    }
    const PeerSource& source = peer.sources.at(report.source);
    // Takes everything the reader holds of the source, not just the items of this report, because
    // publish() erases declared items that it is not given.
    const PeerReader::Values read = heldValues(*peer.reader, report.source, source);
    Change change{peer.service, source.objectPath, source.interfaceName, {}, false};
    // A signalled name without a held value, for instance one of another type than declared, is
    // skipped.
    if (report.signalled) {
        // Every value signalled counts as a change, also one that repeats.
        for (const std::string& name : report.items)
            if (const auto value = read.find(name); value != read.end())
                change.changed[name] = value->second;
    } else {
        // A plain read reports differences only. With Status known as 2, a read giving Status 2
        // and a so far unknown TransactionStatus 1 puts just TransactionStatus into the change.
        // The comparison has to come before publish(), after which the table would equal the read.
        for (const auto& [name, value] : read) {
            const auto known = container_.value(peer.service, source.objectPath, source.interfaceName, name);
            if (!known || !known->equal(value))
                change.changed[name] = value;
        }
    }
    // Published before the report, so a handler that asks value() gets the new state and not the
    // previous one.
    container_.publish(peer.service, source, read);
    if (!change.changed.empty())
        this->report(change);
}

ProxyContainer::ProxyContainer() = default;

ProxyContainer::~ProxyContainer() = default;

std::unique_ptr<ProxyContainer::Following> ProxyContainer::follow(ChangeHandler onChange,
                                                                  const framework::dbus::PeerReaderSettings& reads,
                                                                  std::chrono::milliseconds unannounced)
{
    return std::make_unique<Following>(*this, std::move(onChange), reads, unannounced);
}

// Holds the lock across the whole source, so no value() call can fall into the middle of an
// update.
void ProxyContainer::publish(const std::string& service, const PeerSource& source,
                             const framework::dbus::PeerReader::Values& values)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [name, type] : source.items) {
        const Key key{service, source.objectPath, source.interfaceName, name};
        const auto value = values.find(name);
        // A declared item that is missing from the read loses its old entry; value() then gives
        // none instead of an outdated reading.
        if (value == values.end())
            values_.erase(key);
        else
            values_[key] = value->second;
    }
}

void ProxyContainer::forget(const std::string& service, const std::vector<PeerSource>& sources)
{
    // One lock spans all given sources, which is what makes a departing peer vanish in a single
    // step. Erasing a key that was never stored does nothing.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const PeerSource& source : sources)
        for (const auto& [name, type] : source.items)
            values_.erase(Key{service, source.objectPath, source.interfaceName, name});
}

std::optional<Glib::VariantBase> ProxyContainer::value(const std::string& service, const std::string& objectPath,
                                                       const std::string& interface,
                                                       const std::string& property) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = values_.find(Key{service, objectPath, interface, property});
    if (found == values_.end())
        return std::nullopt;
    // The copy is made under the lock and holds its own reference to the variant, so it stays
    // usable after the entry is replaced or erased.
    return found->second;
}

Glib::RefPtr<Gio::DBus::Connection> ProxyContainer::connection() const
{
    return framework::dbus::getSystemBusConnection();
}

Glib::VariantContainerBase ProxyContainer::call(const std::string& service, const std::string& objectPath,
                                                const std::string& interface, const std::string& method,
                                                const Glib::VariantContainerBase& parameters,
                                                std::chrono::milliseconds timeout, const std::string& key) const
{
    std::shared_ptr<framework::dbus::PeerLane> lane;
    {
        // The lock covers only the lookup. It is released before the call, which may wait for the
        // full time-out; otherwise one slow peer would hold up calls to the others.
        std::lock_guard<std::mutex> lock(lanesMutex_);
        // operator[] leaves an empty pointer for a new service. Should making the lane throw, the
        // pointer stays empty and the next call tries again.
        auto& made = lanes_[service];
        if (!made)
            made = framework::dbus::PeerLane::of(service);
        lane = made;
    }
    using Kind = framework::dbus::PeerLane::Kind;
    return lane->call({objectPath, interface, method, parameters, key.empty() ? Kind::Request : Kind::Wish, key, {},
                       timeout});
}

void ProxyContainer::emitSignal(const Glib::ustring& objectPath, const Glib::ustring& interface,
                                const Glib::ustring& signalName, const Glib::VariantContainerBase& parameters) const
{
    WALLBOX_LOG(LOG_DEBUG, "Emit signal %s on %s %s", signalName.c_str(), objectPath.c_str(), interface.c_str());
    // GLib treats malformed names as a programming error: it prints a critical message and sets no
    // error, so the catch clauses below would not notice. Checking first turns this into a normal
    // log entry.
    if (!g_variant_is_object_path(objectPath.c_str()) || !g_dbus_is_interface_name(interface.c_str()) ||
        !g_dbus_is_member_name(signalName.c_str())) {
        WALLBOX_LOG(LOG_ERR, "Failure when emitting signal: %s", "not a valid object path, interface or signal name");
        return;
    }
    try {
        // The empty argument is the destination, which makes the signal a broadcast. connection()
        // is inside the try, so an unreachable bus is logged as well.
        connection()->emit_signal(objectPath, interface, signalName, {}, parameters);
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(LOG_ERR, "Failure when emitting signal: %s", e.what().c_str());
    } catch (const std::exception& e) {
        WALLBOX_LOG(LOG_ERR, "Failure when emitting signal: %s", e.what());
    }
}

}  // namespace dbus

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

const char* const propertiesInterface = "org.freedesktop.DBus.Properties";

// What `reader` holds now of its source `index`, declared as `source`.
PeerReader::Values heldValues(const PeerReader& reader, std::size_t index, const PeerSource& source)
{
    PeerReader::Values held;
    for (const auto& [name, type] : source.items)
        if (const auto value = reader.variant(index, name))
            held[name] = *value;
    return held;
}

}  // namespace

const std::vector<ProxyContainer::ReadSource>& ProxyContainer::readSources()
{
    static const std::vector<ReadSource> sources{
        {peers::tessard, PeerSource::properties(peers::tessardConnector, peers::tessardConnectorInterface,
                                                {{"PilotState", "i"},
                                                 {"ChargerState", "u"},
                                                 {"ActualCurrent", "ai"},
                                                 {"ActualRealPower", "ai"},
                                                 {"TotalPowerConsumption", "i"},
                                                 {"TotalCharge", "x"},
                                                 {"LastCharge", "x"}})},
        {peers::morvend, PeerSource::properties(peers::morvendConnector, peers::morvendChargingInterface,
                                                {{"Status", "u"},
                                                 {"TransactionStatus", "u"},
                                                 {"TransactionStartTime", "u"},
                                                 {"TransactionStopTime", "u"}})},
        {peers::morvend, PeerSource::properties(peers::morvendRoot, peers::morvendBoxInterface, {{"SystemReady", "b"}})},
        {peers::gatewarden,
         PeerSource::properties(peers::gatewardenBoard, peers::gatewardenStateInterface, {{"AuthorizedTag", "s"}})},
    };
    return sources;
}

ProxyContainer::Following::Following(ProxyContainer& container, ChangeHandler onChange,
                                      const framework::dbus::PeerReaderSettings& reads)
    : container_(container), onChange_(std::move(onChange)), connection_(framework::dbus::getSystemBusConnection())
{
    for (const ReadSource& read : readSources()) {
        if (peers_.empty() || peers_.back()->service != read.service) {
            peers_.push_back(std::make_unique<Peer>());
            peers_.back()->service = read.service;
        }
        peers_.back()->sources.push_back(read.source);
    }
    for (const auto& peer : peers_) {
        Peer* const followed = peer.get();
        // Before the reader: no change between its read and the
        // subscription is lost.
        peer->subscription = connection_->signal_subscribe(
            [this, followed](const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring& sender,
                             const Glib::ustring& path, const Glib::ustring&, const Glib::ustring&,
                             const Glib::VariantContainerBase& parameters) {
                onSignal(*followed, sender.raw(), path.raw(), parameters);
            },
            peer->service, propertiesInterface, "PropertiesChanged");
        framework::dbus::PeerReaderSettings settings = reads;
        settings.connection = connection_;
        settings.peer = peer->service;
        peer->reader = std::make_unique<PeerReader>(
            peer->service, peer->sources,
            [this, followed](const PeerReader::Report& report) { onReport(*followed, report); }, settings);
    }
}

ProxyContainer::Following::~Following()
{
    for (const auto& peer : peers_) {
        peer->reader.reset();
        connection_->signal_unsubscribe(peer->subscription);
        // Nothing is known of a peer that is not followed.
        for (const PeerSource& source : peer->sources)
            container_.publish(peer->service, source, {});
    }
}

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
    switch (report.change) {
    case PeerReader::Change::NewOwner:
    case PeerReader::Change::NoOwner:
        for (const PeerSource& source : peer.sources) {
            container_.publish(peer.service, source, {});
            // A peer that left: whoever decided on its values decides again.
            if (report.change == PeerReader::Change::NoOwner && !report.initial)
                this->report({peer.service, source.objectPath, source.interfaceName, {}, true});
        }
        return;
    case PeerReader::Change::Failed:
        return;  // what was read of this owner stays; the reader asks again
    case PeerReader::Change::Read:
        break;
    }
    const PeerSource& source = peer.sources.at(report.source);
    const PeerReader::Values read = heldValues(*peer.reader, report.source, source);
    Change change{peer.service, source.objectPath, source.interfaceName, {}, false};
    for (const auto& [name, value] : read) {
        const auto known = container_.value(peer.service, source.objectPath, source.interfaceName, name);
        if (!known || !known->equal(value))
            change.changed[name] = value;
    }
    container_.publish(peer.service, source, read);
    if (!change.changed.empty())
        this->report(change);
}

void ProxyContainer::Following::onSignal(Peer& peer, const std::string& sender, const std::string& path,
                                         const Glib::VariantContainerBase& parameters)
{
    try {
        const auto signalled = framework::dbus::changedProperties(parameters);
        if (!signalled)
            return;
        for (std::size_t index = 0; index < peer.sources.size(); ++index) {
            const PeerSource& source = peer.sources[index];
            if (source.objectPath != path || source.interfaceName != signalled->first)
                continue;
            Change change{peer.service, path, source.interfaceName, {}, false};
            for (const auto& [name, type] : source.items) {
                const auto value = signalled->second.find(name);
                if (value == signalled->second.end())
                    continue;
                if (value->second.get_type_string() == type)
                    change.changed[name] = value->second;
                else
                    WALLBOX_LOG(LOG_WARNING, "Ignoring %s of type %s from %s: expected %s", name.c_str(),
                                value->second.get_type_string().c_str(), peer.service.c_str(), type.c_str());
            }
            if (!peer.reader->take(index, sender, change.changed))
                return;  // not from the owner that is read
            container_.publish(peer.service, source, heldValues(*peer.reader, index, source));
            if (!change.changed.empty())
                report(change);
            return;
        }
    } catch (...) {
        WALLBOX_LOG(LOG_ERR, "Handling a PropertiesChanged of %s %s failed: %s", peer.service.c_str(), path.c_str(),
                    framework::currentExceptionText().c_str());
    }
}

ProxyContainer::ProxyContainer() = default;

ProxyContainer::~ProxyContainer() = default;

std::unique_ptr<ProxyContainer::Following> ProxyContainer::follow(ChangeHandler onChange,
                                                                  const framework::dbus::PeerReaderSettings& reads)
{
    return std::make_unique<Following>(*this, std::move(onChange), reads);
}

void ProxyContainer::publish(const std::string& service, const PeerSource& source,
                             const framework::dbus::PeerReader::Values& values)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [name, type] : source.items) {
        const Key key{service, source.objectPath, source.interfaceName, name};
        const auto value = values.find(name);
        if (value == values.end())
            values_.erase(key);
        else
            values_[key] = value->second;
    }
}

std::optional<Glib::VariantBase> ProxyContainer::value(const std::string& service, const std::string& objectPath,
                                                       const std::string& interface,
                                                       const std::string& property) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = values_.find(Key{service, objectPath, interface, property});
    if (found == values_.end())
        return std::nullopt;
    return found->second;
}

Glib::RefPtr<Gio::DBus::Connection> ProxyContainer::connection() const
{
    return framework::dbus::getSystemBusConnection();
}

void ProxyContainer::emitSignal(const Glib::ustring& objectPath, const Glib::ustring& interface,
                                const Glib::ustring& signalName, const Glib::VariantContainerBase& parameters) const
{
    WALLBOX_LOG(LOG_DEBUG, "Emit signal %s on %s %s", signalName.c_str(), objectPath.c_str(), interface.c_str());
    if (!g_variant_is_object_path(objectPath.c_str()) || !g_dbus_is_interface_name(interface.c_str()) ||
        !g_dbus_is_member_name(signalName.c_str())) {
        WALLBOX_LOG(LOG_ERR, "Failure when emitting signal: %s", "not a valid object path, interface or signal name");
        return;
    }
    try {
        connection()->emit_signal(objectPath, interface, signalName, {}, parameters);
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(LOG_ERR, "Failure when emitting signal: %s", e.what().c_str());
    } catch (const std::exception& e) {
        WALLBOX_LOG(LOG_ERR, "Failure when emitting signal: %s", e.what());
    }
}

}  // namespace dbus

/*
 * Follows two peer services and turns what they publish into events for the connectors' state
 * machines. start() gives each peer a PeerReader with a list of sources, and fills a parallel list
 * of targets that tells which connector or board a source index stands for. The readers report to
 * onReport(), which posts the values read, makes a peer's inputs unknown when its owner changes or
 * leaves, and tracks the first reads. Once both peers are done with those, the callback given to
 * start() runs.
 */
#include "dbus/PeerInputs.hpp"

#include "dbus/Names.hpp"
#include "dbus/PbProxy.hpp"
#include "framework/ConnectorId.hpp"
#include "framework/ConnectorTopology.hpp"
#include "framework/Logger.hpp"
#include "fsm/Event.hpp"
#include "fsm/FsmMap.hpp"

#include <set>
#include <stdexcept>
#include <vector>

namespace morvend::dbus {

namespace {

using framework::dbus::PeerReader;
using framework::dbus::PeerSource;

const char* const freeCharging = "FreeCharging";
const char* const chargingAuthStatus = "ChargingAuthStatus";
const char* const authorizedSession = "AuthorizedSession";

// tessard answers PilotState -1 and VehicleSession "" while it has no
// reading of the board.
bool isReading(const std::string& item, const Glib::VariantBase& value)
{
    // PilotState -1 gives false, 0 gives true. The casts rely on the types declared in
    // connectorInputs: cast_dynamic throws std::bad_cast on another type.
    if (item == "PilotState")
        return Glib::VariantBase::cast_dynamic<Glib::Variant<gint32>>(value).get() >= 0;
    if (item == "VehicleSession")
        return !Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(value).get().empty();
    return true;
}

// Sets `input` of `event` to `item` of `source` as read as `Read`, or makes
// it unknown.
template <class Read, auto input>
void takeInput(const PeerReader& reader, std::size_t source, const char* item, fsm::Event& event)
{
    (event.*input).setOrForget(reader.value<Read>(source, item));
}

// tessard's inputs of a connector: each property, its D-Bus type, and how
// it goes into the connector's event.
const struct {
    const char* item;
    const char* type;
    // Its Read type has to agree with `type` above, as gint32 with "i", since the property is
    // requested as the one and taken as the other.
    void (*take)(const PeerReader& reader, std::size_t source, const char* item, fsm::Event& event);
} connectorInputs[] = {
    {"AvailabilityState", "u", takeInput<guint32, &fsm::Event::AvailabilityState>},
    {"ChargerState", "u", takeInput<guint32, &fsm::Event::ChargerState>},
    {"PilotState", "i", takeInput<gint32, &fsm::Event::PilotState>},
    // Signed on the bus; the machine keeps its bit pattern.
    {"CurrentLimit", "i", takeInput<gint32, &fsm::Event::CurrentLimit>},
    {"VehicleSession", "s", takeInput<Glib::ustring, &fsm::Event::VehicleSession>},
};

}  // namespace

// One followed service and the progress of its first reads. A report names its source by index, so
// `targets` must be filled in the same order as the sources given to the reader.
struct PeerInputs::Peer {
    std::string name;
    bool isTessard = false;
    // What its absence at the start means, for the log.
    const char* absence = "";
    // Per source: its connector (tessard), its board (gatewarden's states),
    // or none (gatewarden's FreeCharging).
    std::vector<framework::ConnectorId> targets;
    std::unique_ptr<PeerReader> reader;
    // The sources of the first owner that have neither been answered nor
    // failed yet; done once it is empty, or the peer was absent.
    std::set<std::size_t> firstPending;
    // Never cleared once set, so the reads of a later owner do not count as first reads.
    bool firstDone = false;
};

PeerInputs::PeerInputs(DaemonContext* context, Settings settings) : context_(context), settings_(settings)
{
    tessard_ = std::make_unique<Peer>();
    tessard_->name = PbProxy::serviceName;
    tessard_->isTessard = true;
    tessard_->absence =
        "one power board with one connector until morvend starts again, the connectors' inputs are read when it comes";
    gatewarden_ = std::make_unique<Peer>();
    gatewarden_->name = names::gatewarden::busName;
    gatewarden_->absence = "FreeCharging and the authorisation are read when it comes";
}

// Defined here because Peer is complete only in this file, and destroying the two peers needs the
// complete type.
PeerInputs::~PeerInputs() = default;

void PeerInputs::start(std::function<void()> firstReadsDone)
{
    // Stored before the readers are made, so that it is in place for their first report.
    firstReadsDone_ = std::move(firstReadsDone);
    PeerSource::Items connectorItems;
    for (const auto& input : connectorInputs)
        connectorItems.emplace_back(input.item, input.type);
    std::vector<PeerSource> connectors;
    std::vector<PeerSource> boards{PeerSource::configuration(names::gatewarden::rootPath, {{freeCharging, "b"}})};
    // Source 0 of gatewarden is FreeCharging; its target has board 0, by which post() tells it
    // from the boards' sources.
    gatewarden_->targets.emplace_back(0, 0);
    // Sources and targets grow in step. With connectors 1 and 2 on board 1 and connector 1 on
    // board 2, tessard's targets are (1,1), (1,2), (2,1) and gatewarden's are (0,0), (1,0), (2,0).
    for (const auto& [board, numbers] : context_->topology->getPowerBoards()) {
        for (std::uint32_t number : numbers) {
            const framework::ConnectorId connector(board, number);
            PeerSource source = PeerSource::properties(connector.toObjectPath(PbProxy::managerPath),
                                                       PbProxy::connectorInterface, connectorItems);
            source.isReading = isReading;
            connectors.push_back(std::move(source));
            tessard_->targets.push_back(connector);
        }
        boards.push_back(PeerSource::properties(framework::ConnectorId(board).toObjectPath(names::gatewarden::rootPath),
                                                names::gatewarden::stateInterface,
                                                {{chargingAuthStatus, "u"}, {authorizedSession, "s"}}));
        gatewarden_->targets.emplace_back(board, 0);
    }
    framework::dbus::PeerReader::Settings settings;
    settings.timeout = settings_.timeout;
    settings.retry = settings_.retry;
    // Subscribed before the owner is read: a change signalled after the
    // read is taken, and only from the owner read.
    settings.followChanges = true;
    tessard_->reader = std::make_unique<PeerReader>(
        tessard_->name, std::move(connectors), [this](const PeerReader::Report& r) { onReport(*tessard_, r); },
        settings);
    gatewarden_->reader = std::make_unique<PeerReader>(
        gatewarden_->name, std::move(boards), [this](const PeerReader::Report& r) { onReport(*gatewarden_, r); },
        settings);
}

bool PeerInputs::firstReadsDone() const
{
    return tessard_->firstDone && gatewarden_->firstDone;
}

void PeerInputs::onReport(Peer& peer, const PeerReader::Report& report)
{
    using Change = PeerReader::Change;
    // Taken before the switch, so that the callback runs on the one report that completes the
    // first reads, and not again on later reports.
    const bool wasDone = firstReadsDone();
    switch (report.change) {
    case Change::NewOwner:
        if (!report.initial) {
            WALLBOX_LOG(6, "Service '%s' has a new owner %s - reading the connectors' inputs again", peer.name.c_str(),
                        peer.reader->owner().c_str());
            // What the machines hold came from the former owner, so it is made unknown rather than
            // kept until the new owner answers.
            forget(peer);
        }
        // An owner that changes during the first reads starts the count again: every source is
        // pending, whatever the former owner answered.
        if (!peer.firstDone) {
            peer.firstPending.clear();
            for (std::size_t source = 0; source < peer.targets.size(); ++source)
                peer.firstPending.insert(source);
        }
        break;
    case Change::NoOwner:
        if (report.initial) {
            WALLBOX_LOG(6, "Service '%s' is not on the bus yet - %s", peer.name.c_str(), peer.absence);
        } else {
            WALLBOX_LOG(6, "Service '%s' has left the bus - the connectors' inputs it published are unknown until it "
                           "comes again",
                        peer.name.c_str());
            forget(peer);
        }
        // An absent peer counts as done, otherwise the callback would wait for a service that may
        // not come.
        peer.firstDone = true;
        break;
    case Change::Read:
        post(peer, report.source, !report.signalled);
        // A signalled change is not the answer to the first read, so the source stays pending.
        if (report.signalled)
            break;
        [[fallthrough]];
    case Change::Failed:
        // A failed read counts like an answered one, so a silent source cannot hold up the start.
        // With {0, 1} pending, Read of 0 leaves {1}, then Failed of 1 empties the set and the peer
        // is done.
        peer.firstPending.erase(report.source);
        peer.firstDone = peer.firstDone || peer.firstPending.empty();
        break;
    }
    if (!wasDone && firstReadsDone() && firstReadsDone_)
        firstReadsDone_();
}

void PeerInputs::post(const Peer& peer, std::size_t source, bool presentValues) const
{
    const PeerReader& reader = *peer.reader;
    const framework::ConnectorId target = peer.targets.at(source);
    if (peer.isTessard) {
        // A tessard source belongs to one connector, so a single event carries all its inputs;
        // those without a value in the reader become unknown.
        fsm::Event event(target);
        event.PresentValues = presentValues;
        for (const auto& input : connectorInputs)
            input.take(reader, source, input.item, event);
        postTo(event);
        return;
    }
    postToEveryConnector(presentValues, [&](fsm::Event& each) {
        // FreeCharging goes to every connector, a board's authorisation only to that board's. For
        // target (2, 0) the connectors of board 1 get nothing filled in.
        if (target.powerBoard == 0) {
            each.FreeCharging.setOrForget(reader.value<bool>(source, freeCharging));
        } else if (each.connector.powerBoard == target.powerBoard) {
            each.ChargingAuthStatus.setOrForget(reader.value<guint32>(source, chargingAuthStatus));
            each.AuthorizedSession.setOrForget(reader.value<Glib::ustring>(source, authorizedSession));
        }
    });
}

void PeerInputs::forget(const Peer& peer) const
{
    // Each peer forgets only its own inputs, so losing one leaves those of the other as they are.
    postToEveryConnector(true, [&](fsm::Event& each) {
        if (peer.isTessard)
            each.forgetTessard();
        else
            each.forgetGatewarden();
    });
}

void PeerInputs::postToEveryConnector(bool presentValues, const std::function<void(fsm::Event&)>& fill) const
{
    for (const auto& [board, numbers] : context_->topology->getPowerBoards()) {
        for (std::uint32_t number : numbers) {
            fsm::Event event(framework::ConnectorId(board, number));
            event.PresentValues = presentValues;
            fill(event);
            // `fill` may leave an event untouched, as for a connector of another board; such an
            // event is not posted.
            if (event.hasAnyValue())
                postTo(event);
        }
    }
}

void PeerInputs::postTo(const fsm::Event& event) const
{
    // Caught per event, so that a connector without a machine does not stop the loops that call
    // this.
    try {
        context_->stateMachines->get(event.connector).postEvent(event);
    } catch (const std::out_of_range& e) {
        WALLBOX_LOG(3, "No FSM found for PB %u connector %u: %s", event.connector.powerBoard,
                    event.connector.connector, e.what());
    }
}

}  // namespace morvend::dbus

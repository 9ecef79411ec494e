/*
 * Keeps a per-connector view of one peer's properties on top of a PeerReader. The constructor
 * numbers the connectors, and that number indexes the connector, path, asked_ and told_ vectors as
 * well as the reader's sources. After follow, each report passes through take, which updates the
 * bookkeeping and works out the changed items, and then reaches the handler. Values are read from
 * the reader itself; told_ serves only to detect changes.
 */
#include "gatewarden/src/dbus/ConnectorPeer.hpp"

#include <utility>

namespace gatewarden::dbus {

using framework::dbus::PeerReader;
using framework::dbus::PeerSource;

ConnectorPeer::ConnectorPeer(const ConnectorTopology& topology, std::string busName, std::string peer,
                             std::string basePath, std::string interfaceName, PeerSource::Items items)
    : busName_(std::move(busName)),
      peer_(std::move(peer)),
      interfaceName_(std::move(interfaceName)),
      items_(std::move(items)) {
  // With connectors 1 and 2 on board 1 and connector 1 on board 2, the sources are 0, 1 and 2.
  // follow has to hand the sources over in this same order.
  for (const auto& [board, connectors] : topology.getPowerBoards()) {
    for (const std::uint32_t connector : connectors) {
      sources_[{board, connector}] = connectors_.size();
      connectors_.emplace_back(board, connector);
      paths_.push_back(ConnectorId(board, connector).toObjectPath(basePath));
    }
  }
  asked_.assign(connectors_.size(), false);
  told_.resize(connectors_.size());
}

ConnectorPeer::~ConnectorPeer() { stop(); }

void ConnectorPeer::follow(Handler handler, framework::dbus::PeerReaderSettings settings) {
  if (reader_) {
    return;
  }
  std::vector<PeerSource> sources;
  for (const std::string& path : paths_) {
    sources.push_back(PeerSource::properties(path, interfaceName_, items_));
  }
  // These two settings are overwritten whatever the caller passed in.
  settings.peer = peer_;
  settings.followChanges = true;
  // take runs before the handler is entered, so asked() and ownerKnown() already reflect the
  // report there. The callback holds `this`, so the reader must not outlive this object.
  reader_ = std::make_unique<PeerReader>(
      busName_, std::move(sources),
      [this, handler = std::move(handler)](const Report& report) { handler(report, take(report)); },
      std::move(settings));
}

void ConnectorPeer::stop() {
  // The reader goes first, so that no report can refill the state cleared below.
  reader_.reset();
  ownerKnown_ = false;
  asked_.assign(asked_.size(), false);
  told_.assign(told_.size(), {});
}

std::string ConnectorPeer::owner() const { return reader_ ? reader_->owner() : std::string(); }

ConnectorPeer::Changed ConnectorPeer::take(const Report& report) {
  Changed changed;
  switch (report.change) {
    case PeerReader::Change::NewOwner:
    case PeerReader::Change::NoOwner:
      ownerKnown_ = true;
      // What was told came from the previous owner. With it cleared, every value first read from a
      // new owner counts as changed, even an equal one.
      asked_.assign(asked_.size(), false);
      told_.assign(told_.size(), {});
      break;
    case PeerReader::Change::Read:
      if (!reader_ || report.source >= told_.size()) {
        break;
      }
      // A signal may carry only some of the items, so it does not count as the answer to the first
      // read.
      if (!report.signalled) {
        asked_[report.source] = true;
      }
      for (const auto& [item, type] : items_) {
        const std::optional<Glib::VariantBase> now = reader_->variant(report.source, item);
        auto& told = told_[report.source];
        const auto before = told.find(item);
        // If 2 was told, another 2 changes nothing, a 3 is stored and reported, and an unknown
        // value is erased and reported. An item unknown both before and now is not reported.
        if (!now && before != told.end()) {
          told.erase(before);
          changed.insert(item);
        } else if (now && (before == told.end() || !before->second.equal(*now))) {
          told[item] = *now;
          changed.insert(item);
        }
      }
      break;
    case PeerReader::Change::Failed:
      if (report.source < asked_.size()) {
        // A failed read also counts as asked, so nobody waits for it; told_ stays untouched.
        asked_[report.source] = true;
      }
      break;
  }
  return changed;
}

ConnectorId ConnectorPeer::connectorOf(std::size_t source) const {
  // A source outside the topology gives the connector (0, 0) instead of reading past the vector.
  return source < connectors_.size() ? connectors_[source] : ConnectorId(0, 0);
}

bool ConnectorPeer::asked(std::uint32_t board, std::uint32_t connector) const {
  const auto source = sourceOf(board, connector);
  return source && asked_[*source];
}

std::optional<std::size_t> ConnectorPeer::sourceOf(std::uint32_t board, std::uint32_t connector) const {
  const auto it = sources_.find({board, connector});
  return it == sources_.end() ? std::nullopt : std::optional<std::size_t>(it->second);
}

authorization::PilotReading PilotStatesKnown::getPilotState(std::uint32_t powerBoard, std::uint32_t connector) {
  const auto pilot = tessard_.value<gint32>(powerBoard, connector, "PilotState");
  // 0 is a valid reading and passes; -1 becomes none.
  return pilot && *pilot >= 0 ? pilot : std::nullopt;
}

std::optional<authorization::SessionReading> sessionKnown(const ConnectorPeer& morvend, std::uint32_t board,
                                                          std::uint32_t connector) {
  const auto session = morvend.value<guint32>(board, connector, "ChargingSessionStatus");
  const auto transaction = morvend.value<guint32>(board, connector, "TransactionStatus");
  const auto started = morvend.value<guint32>(board, connector, "TransactionStartTime");
  // The test is for missing values, not for zero: a start time of 0 that was read still yields a
  // session.
  if (!session || !transaction || !started) {
    return std::nullopt;
  }
  return authorization::SessionReading{*session, *transaction, *started};
}

}  // namespace gatewarden::dbus

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "framework/dbus/PeerReader.hpp"
#include "gatewarden/src/authorization/Collaborators.hpp"
#include "gatewarden/src/topology/ConnectorId.hpp"
#include "gatewarden/src/topology/ConnectorTopology.hpp"

namespace gatewarden::dbus {

// What gatewarden knows of a peer that serves one object per connector
// (tessard, morvend): one source of the daemon framework's PeerReader per
// connector of the topology, in topology order, following the sources'
// PropertiesChanged too (PeerReaderSettings::followChanges): the one way
// gatewarden reads and follows the peer. A value is what the present owner
// answered or signalled last; none while it is not known (not read yet,
// the read failed, the owner left).
//
// Construct before follow(); follow, read and destroy on the main-loop
// thread. The topology outlives the object.
class ConnectorPeer {
public:
  using Report = framework::dbus::PeerReader::Report;
  // The items of a Read report's source whose value differs from what was
  // known of it before the report (a value that became known or unknown
  // counts); empty for the other reports.
  using Changed = std::set<std::string>;
  using Handler = std::function<void(const Report& report, const Changed& changed)>;

  // `busName`'s objects `basePath` + "/PowerBoards/<n>/Connectors/<m>" with
  // `interfaceName`, whose `items` are read; `peer` names it in log lines.
  ConnectorPeer(const ConnectorTopology& topology, std::string busName, std::string peer, std::string basePath,
                std::string interfaceName, framework::dbus::PeerSource::Items items);
  ~ConnectorPeer();
  ConnectorPeer(const ConnectorPeer&) = delete;
  ConnectorPeer& operator=(const ConnectorPeer&) = delete;

  // Starts following the name and reading every connector; `handler` hears
  // each report of the reader, after this object has taken it in, with the
  // items it changed (a peer signals only changes, so a signalled report
  // tells what the signal changed). Nothing when it follows already.
  // Throws Glib::Error when there is no bus.
  void follow(Handler handler, framework::dbus::PeerReaderSettings settings);
  // Stops following: nothing is known any more. Reports nothing.
  void stop();

  // Whether the reader has reported who owns the name (its first report).
  bool ownerKnown() const { return ownerKnown_; }
  // The present owner's unique name; empty while there is none or it is
  // not known.
  std::string owner() const;

  // The connector that a report's source belongs to.
  ConnectorId connectorOf(std::size_t source) const;
  // Whether the present owner has answered the first read of the connector
  // (completely or not) or it has failed: whether what is known of it is
  // all that will be known without waiting for the next try.
  bool asked(std::uint32_t board, std::uint32_t connector) const;

  // The value `item` of the connector's object as read; none while it is
  // not known, also for a connector that the topology lacks.
  template <class T>
  std::optional<T> value(std::uint32_t board, std::uint32_t connector, const std::string& item) const {
    const auto source = sourceOf(board, connector);
    return reader_ && source ? reader_->value<T>(*source, item) : std::nullopt;
  }
  // The last value `item` of the connector's object read of any owner, also
  // of one that has left (PeerReader::lastKnown); none when never read.
  template <class T>
  std::optional<T> lastKnown(std::uint32_t board, std::uint32_t connector, const std::string& item) const {
    const auto source = sourceOf(board, connector);
    return reader_ && source ? reader_->lastKnown<T>(*source, item) : std::nullopt;
  }

private:
  std::optional<std::size_t> sourceOf(std::uint32_t board, std::uint32_t connector) const;
  // Takes `report` in; the items it changed.
  Changed take(const Report& report);

  const std::string busName_;
  const std::string peer_;
  const std::string interfaceName_;
  const framework::dbus::PeerSource::Items items_;
  std::vector<ConnectorId> connectors_;  // by source
  std::vector<std::string> paths_;        // by source
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::size_t> sources_;
  std::vector<bool> asked_;  // by source, of the present owner
  // By source, what the handler was last told of the present owner's
  // values: what the next report changed is told against it.
  std::vector<std::map<std::string, Glib::VariantBase>> told_;
  bool ownerKnown_ = false;
  std::unique_ptr<framework::dbus::PeerReader> reader_;
};

// tessard's PilotState of a connector as a ConnectorPeer of tessard knows
// it now, without asking: none while it is not known, or while tessard
// reports it below 0 (it has not read the board yet).
class PilotStatesKnown : public authorization::PilotStateReader {
public:
  explicit PilotStatesKnown(const ConnectorPeer& tessard) : tessard_(tessard) {}
  authorization::PilotReading getPilotState(std::uint32_t powerBoard, std::uint32_t connector) override;

private:
  const ConnectorPeer& tessard_;
};

// morvend's session of a connector as a ConnectorPeer of morvend knows it:
// none unless all three of its values are known.
std::optional<authorization::SessionReading> sessionKnown(const ConnectorPeer& morvend, std::uint32_t board,
                                                          std::uint32_t connector);

}  // namespace gatewarden::dbus

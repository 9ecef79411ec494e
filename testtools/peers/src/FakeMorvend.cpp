/*
 * Plays the morvend daemon on a message bus for tests, offering charging state per connector and a
 * list of issues. The constructor lays out the objects from the number of connectors on each
 * board, gives them starting values and then joins. Session and transaction helpers funnel into
 * changeCharging, which writes just what differs from the stored properties, so those properties
 * are themselves the state. The issue list is separate: setListing replaces it under
 * listingMutex_, and the two listing methods build their replies from it.
 */
#include <peers/FakeMorvend.hpp>

#include "InterfaceDocument.hpp"
#include "Paths.hpp"

#include <tuple>

namespace testtools {

namespace {

constexpr const char* config1 = "com.kovanta.Config1";
constexpr const char* comBoardPath = "/com/kovanta/Morvend1/ComBoard";

using Details = std::map<Glib::ustring, Glib::VariantBase>;
using Record = std::tuple<guint32, guint32, Glib::ustring, Glib::ustring, Details>;

Glib::VariantBase u32(std::uint32_t value)
{
    return Glib::Variant<guint32>::create(value);
}

}  // namespace

FakeMorvend::FakeMorvend(const std::string& address, FakeMorvendOptions options)
    : PeerService(address, name), connectorsPerBoard_(std::move(options.connectorsPerBoard))
{
    const InterfaceDocument document = InterfaceDocument::load(MORVEND_INTERFACE_FILE);
    const std::string extension = document.interfaceXml(issuesExtensionInterface);
    // Collects the path of each object that carries the extension interface, so that the loop
    // further down can give them all a State.
    std::vector<std::string> objects = {rootPath, comBoardPath};
    addObject(rootPath, {document.interfaceXml(config1), document.interfaceXml(boxInterface),
                         document.interfaceXml(issuesBoxInterface), extension});
    addObject(comBoardPath, {extension});
    for (unsigned board = 1; board <= connectorsPerBoard_.size(); ++board) {
        objects.push_back(peerpaths::board(rootPath, board));
        addObject(objects.back(), {extension});
        // Boards and connectors are numbered from 1 while the vector is indexed from 0. With {2,
        // 1} the connectors are 1 and 2 on board 1, and 1 on board 2.
        for (unsigned connector = 1; connector <= connectorsPerBoard_[board - 1]; ++connector) {
            objects.push_back(connectorPath(board, connector));
            addObject(objects.back(), {document.interfaceXml(chargingInterface), extension});
        }
    }
    // morvend announces only its state machine's State2.Charging values and
    // SystemReady; the issue code, the counter and State are read by call,
    // though its interface description does not say so.
    neverAnnounce(issuesBoxInterface, "CombinedIssueCode");
    neverAnnounce(issuesBoxInterface, "ErrorsOverLifetimeCounter");
    neverAnnounce(issuesExtensionInterface, "State");
    addMethod(issuesExtensionInterface, "GetListing", [this](const PeerCall&) { return getListing(); });
    addMethod(issuesExtensionInterface, "GetSimplifiedListing",
              [this](const PeerCall&) { return getSimplifiedListing(); });

    setProperty(rootPath, boxInterface, "SystemReady", Glib::Variant<bool>::create(true), false);
    setProperties(rootPath, issuesBoxInterface, {{"CombinedIssueCode", u32(0)}, {"ErrorsOverLifetimeCounter", u32(0)}},
                  false);
    for (const std::string& path : objects)
        setProperty(path, issuesExtensionInterface, "State", u32(0), false);
    for (unsigned board = 1; board <= connectorsPerBoard_.size(); ++board) {
        for (unsigned connector = 1; connector <= connectorsPerBoard_[board - 1]; ++connector) {
            setProperties(connectorPath(board, connector), chargingInterface,
                          {{"Status", u32(1)},
                           {"ChargingSessionStatus", u32(0)},
                           {"TransactionStatus", u32(0)},
                           {"TransactionStartTime", u32(0)},
                           {"TransactionStopTime", u32(0)}},
                          false);
        }
    }
    // Joining comes last, so the objects, handlers and starting values are set up before the peer
    // is on the bus.
    if (options.joinBus)
        join();
}

FakeMorvend::~FakeMorvend()
{
    // The listing handlers capture this and use listing_ and listingMutex_, which are destroyed
    // before the base class destructor runs, so the peer leaves here.
    leave();
}

std::string FakeMorvend::connectorPath(unsigned board, unsigned connector)
{
    return peerpaths::connector(rootPath, board, connector);
}

void FakeMorvend::setStatus(unsigned board, unsigned connector, std::uint32_t status)
{
    setProperty(connectorPath(board, connector), chargingInterface, "Status", u32(status));
}

// Reads the stored property back as a number. No value, or one that is not a u, reads as 0. The
// this-> is needed because the parameter property hides the method of that name.
std::uint32_t FakeMorvend::charging(unsigned board, unsigned connector, const std::string& property) const
{
    const Glib::VariantBase value = this->property(connectorPath(board, connector), chargingInterface, property);
    if (!value || !value.is_of_type(Glib::Variant<guint32>::variant_type()))
        return 0;
    return Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(value).get();
}

// Keeps only the values that differ and sets them in one call, or makes no call when nothing
// differs. The time is written only when the transaction status changes: on an idle connector
// startTransaction(1, 1, 100) sets session 1, transaction 1 and start time 100, and repeating it
// with 200 leaves the start time at 100.
void FakeMorvend::changeCharging(unsigned board, unsigned connector, const ChargingChange& change)
{
    std::map<std::string, Glib::VariantBase> changed;
    if (change.session && *change.session != charging(board, connector, "ChargingSessionStatus"))
        changed["ChargingSessionStatus"] = u32(*change.session);
    if (change.transaction && *change.transaction != charging(board, connector, "TransactionStatus")) {
        changed["TransactionStatus"] = u32(*change.transaction);
        changed[*change.transaction == 1 ? "TransactionStartTime" : "TransactionStopTime"] = u32(change.time);
    }
    if (!changed.empty())
        setProperties(connectorPath(board, connector), chargingInterface, changed);
}

void FakeMorvend::startSession(unsigned board, unsigned connector)
{
    // The time 0 is not used here, because no transaction status is given.
    changeCharging(board, connector, {1u, std::nullopt, 0});
}

void FakeMorvend::endSession(unsigned board, unsigned connector)
{
    changeCharging(board, connector, {0u, std::nullopt, 0});
}

void FakeMorvend::startTransaction(unsigned board, unsigned connector, std::uint32_t startTime)
{
    changeCharging(board, connector, {1u, 1u, startTime});
}

void FakeMorvend::stopTransaction(unsigned board, unsigned connector, std::uint32_t stopTime, bool endSession)
{
    // Without endSession the session entry stays empty, so changeCharging leaves
    // ChargingSessionStatus as it is.
    changeCharging(board, connector,
                   {endSession ? std::optional<std::uint32_t>(0u) : std::nullopt, 0u, stopTime});
}

void FakeMorvend::setTransactionTimes(unsigned board, unsigned connector, std::uint32_t start, std::uint32_t stop)
{
    // Writes both times whatever the transaction status, which changeCharging would not do.
    setProperties(connectorPath(board, connector), chargingInterface,
                  {{"TransactionStartTime", u32(start)}, {"TransactionStopTime", u32(stop)}});
}

void FakeMorvend::emitChargingChanged(unsigned board, unsigned connector,
                                      const std::map<std::string, Glib::VariantBase>& changed)
{
    // Passes the map on as given, without comparing it with the stored values as changeCharging
    // does.
    emitPropertiesChanged(connectorPath(board, connector), chargingInterface, changed);
}

void FakeMorvend::setSystemReady(bool ready)
{
    setProperty(rootPath, boxInterface, "SystemReady", Glib::Variant<bool>::create(ready));
}

void FakeMorvend::setCombinedIssueCode(std::uint32_t code)
{
    // The constructor marked this property with neverAnnounce, so a client has to read the new
    // code by call.
    setProperty(rootPath, issuesBoxInterface, "CombinedIssueCode", u32(code));
}

void FakeMorvend::setListing(std::vector<IssueRecord> records)
{
    std::lock_guard<std::mutex> lock(listingMutex_);
    listing_ = std::move(records);
}

// Replies with (a(uussa{sv})), one record per issue in list order. The records are copied under
// the lock and the reply is built after it is released; an empty list still gives a correctly
// typed empty array.
Glib::VariantContainerBase FakeMorvend::getListing() const
{
    std::vector<Record> records;
    {
        std::lock_guard<std::mutex> lock(listingMutex_);
        for (const IssueRecord& issue : listing_) {
            Details details;
            for (const auto& [key, value] : issue.details)
                details[key] = value;
            records.emplace_back(issue.timestamp, issue.type, issue.id, issue.text, details);
        }
    }
    return Glib::VariantContainerBase::create_tuple(Glib::Variant<std::vector<Record>>::create(records));
}

// Replies with the ids alone, in the same order as getListing and with repeated ids kept.
Glib::VariantContainerBase FakeMorvend::getSimplifiedListing() const
{
    std::vector<Glib::ustring> ids;
    {
        std::lock_guard<std::mutex> lock(listingMutex_);
        for (const IssueRecord& issue : listing_)
            ids.push_back(issue.id);
    }
    return Glib::VariantContainerBase::create_tuple(Glib::Variant<std::vector<Glib::ustring>>::create(ids));
}

}  // namespace testtools

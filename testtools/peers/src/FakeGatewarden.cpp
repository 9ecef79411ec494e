/*
 * Plays an authorisation daemon on the bus that keeps its state twice, once for each version of
 * its interfaces, on separate object trees. Bus calls, free charging and vehicle sessions all
 * change a board through the follow methods, which compare the wanted value with the stored one
 * and call the matching set method only on a difference. The set methods write both versions, so
 * peers of either one see the same change. The constructor must serve objects and handlers first,
 * then fill the properties, and join the bus last.
 */
#include <peers/FakeGatewarden.hpp>

#include "InterfaceDocument.hpp"
#include "Paths.hpp"

namespace testtools {

namespace {

// The cast throws std::bad_cast when the variant does not hold a string, so this suits the version
// 1 tag but not the tuple of version 2.
std::string stringOf(const Glib::VariantBase& value)
{
    return Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(value).get();
}

// AuthorizedTag of version 2: (tag, type, {}).
using TagInfo = std::tuple<Glib::ustring, guint32, std::map<Glib::ustring, Glib::VariantBase>>;

// The map is left empty in every value built here. followAuthorizedTag relies on that, because it
// compares whole tuples: a stored tag with a filled map would count as different and be written
// again.
Glib::VariantBase tagInfo(const std::string& tag, std::uint32_t type)
{
    return Glib::Variant<TagInfo>::create(TagInfo{tag, type, {}});
}

}  // namespace

// Boards are numbered from 1, so powerBoards = 2 serves boards 1 and 2 under each root, and 0
// serves the roots alone.
FakeGatewarden::FakeGatewarden(const std::string& address, FakeGatewardenOptions options)
    : PeerService(address, name), powerBoards_(options.powerBoards), freeCharging_(options.freeCharging)
{
    const InterfaceDocument document = InterfaceDocument::load(GATEWARDEN_INTERFACE_FILE);
    addObject(rootPath, {document.interfaceXml(configInterface), document.interfaceXml(managementInterface)});
    addObject(rootPath2, {document.interfaceXml(configInterface), document.interfaceXml(managementInterface2)});
    for (unsigned board = 1; board <= powerBoards_; ++board) {
        addObject(boardPath(board, 1), {document.interfaceXml(stateInterface)});
        addObject(boardPath(board, 2), {document.interfaceXml(stateInterface2)});
    }
    // LearningMode is declared readwrite but never changes: gatewarden
    // refuses every Set and announces nothing.
    neverAnnounce(managementInterface, "LearningMode");
    neverAnnounce(managementInterface2, "LearningMode");
    addMethod(configInterface, "GetConfiguration", [this](const PeerCall& call) { return getConfiguration(call); });
    // Both versions share one handler each, which tells them apart by the number of arguments
    // where that matters.
    for (const char* interface : {managementInterface, managementInterface2}) {
        addMethod(interface, "RemoteAuthorization", [this](const PeerCall& call) { return remoteAuthorization(call); });
        addMethod(interface, "RemoteDeauthorization",
                  [this](const PeerCall& call) { return remoteDeauthorization(call); });
    }
    // Properties can be set only once addObject has declared them, as setProperty throws for an
    // undeclared name or a wrong type.
    setProperty(rootPath, managementInterface, "LearningMode", Glib::Variant<bool>::create(false), false);
    setProperty(rootPath2, managementInterface2, "LearningMode", Glib::Variant<bool>::create(false), false);
    for (unsigned board = 1; board <= powerBoards_; ++board) {
        setProperties(boardPath(board, 1), stateInterface,
                      {{"ChargingAuthStatus", Glib::Variant<guint32>::create(0)},
                       {"AuthorizedTag", Glib::Variant<Glib::ustring>::create("")},
                       {"AuthorizedSession", Glib::Variant<Glib::ustring>::create("")}},
                      false);
        setProperties(boardPath(board, 2), stateInterface2,
                      {{"ChargingAuthStatus", Glib::Variant<guint32>::create(0)},
                       {"AuthorizedTag", tagInfo("", 0)},
                       {"AuthorizedSession", Glib::Variant<Glib::ustring>::create("")}},
                      false);
    }
    // Runs before join(), so the grants send no signals and a peer finds the boards already
    // authorised when the name appears.
    if (options.freeCharging)
        applyFreeCharging(true);
    if (options.joinBus)
        join();
}

// The method handlers capture this and use members of this class, so the service has to stop
// before those members are destroyed.
FakeGatewarden::~FakeGatewarden()
{
    leave();
}

std::string FakeGatewarden::boardPath(unsigned board, unsigned version)
{
    return peerpaths::board(version == 2 ? rootPath2 : rootPath, board);
}

// Writes and announces even when the status is unchanged; followChargingAuthStatus is the variant
// that keeps quiet then.
void FakeGatewarden::setChargingAuthStatus(unsigned board, std::uint32_t status)
{
    setProperty(boardPath(board, 1), stateInterface, "ChargingAuthStatus", Glib::Variant<guint32>::create(status));
    setProperty(boardPath(board, 2), stateInterface2, "ChargingAuthStatus", Glib::Variant<guint32>::create(status));
}

// Version 1 has no place for the type, so only the version 2 property carries it.
void FakeGatewarden::setAuthorizedTag(unsigned board, const std::string& tag, std::uint32_t type)
{
    setProperty(boardPath(board, 1), stateInterface, "AuthorizedTag", Glib::Variant<Glib::ustring>::create(tag));
    setProperty(boardPath(board, 2), stateInterface2, "AuthorizedTag", tagInfo(tag, type));
}

void FakeGatewarden::setAuthorizedSession(unsigned board, const std::string& session)
{
    const auto value = Glib::Variant<Glib::ustring>::create(session);
    setProperty(boardPath(board, 1), stateInterface, "AuthorizedSession", value);
    setProperty(boardPath(board, 2), stateInterface2, "AuthorizedSession", value);
}

void FakeGatewarden::setVehicleSession(unsigned board, const std::string& session)
{
    if (session.empty())
        return;  // not read: the vehicle known before stays
    {
        // The lock covers the map alone and is released before the properties are read or signals
        // go out. The session is stored even for a board without authorisation, so that a later
        // RemoteAuthorization can bind it.
        std::lock_guard<std::mutex> lock(sessionsMutex_);
        vehicleSessions_[board] = session;
    }
    if (!Glib::Variant<guint32>::create(1).equal(property(boardPath(board, 2), stateInterface2, "ChargingAuthStatus")))
        return;
    // As gatewarden: an authorisation of another vehicle ends (with free
    // charging on, free charging's follows); one bound to none that is not
    // free charging's is bound to the vehicle read first.
    const std::string bound = stringOf(property(boardPath(board, 2), stateInterface2, "AuthorizedSession"));
    // With status 1 and "A" bound, reading "B" sets the status to 0; with free charging on, the
    // grant then clears the session and sets the status to 1 again. Reading "A" once more changes
    // nothing.
    if (!bound.empty() && bound != session) {
        followChargingAuthStatus(board, 0);
        if (freeCharging_)
            grantFreeCharging(board);
    } else if (bound.empty() && tagTypeOf(board) != freeChargingTagType) {
        followAuthorizedSession(board, session);
    }
}

std::string FakeGatewarden::vehicleSession(unsigned board) const
{
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    const auto found = vehicleSessions_.find(board);
    return found == vehicleSessions_.end() ? std::string() : found->second;
}

void FakeGatewarden::setAuthorizesRemotely(bool authorizes)
{
    authorizesRemotely_ = authorizes;
}

void FakeGatewarden::setFreeCharging(bool on)
{
    // The exchange stores the new value and yields the old one in one step, so repeating a setting
    // sends no signal. The value is in place before ConfigurationChanged goes out, so a hearer
    // that asks GetConfiguration at once gets the new one.
    if (freeCharging_.exchange(on) == on)
        return;
    const auto changed = Glib::VariantContainerBase::create_tuple(
        Glib::Variant<std::map<Glib::ustring, Glib::VariantBase>>::create({{"FreeCharging", Glib::Variant<bool>::create(on)}}));
    emitSignal(rootPath, configInterface, "ConfigurationChanged", changed);
    emitSignal(rootPath2, configInterface, "ConfigurationChanged", changed);
    applyFreeCharging(on);
}

bool FakeGatewarden::freeCharging() const
{
    return freeCharging_;
}

// Switching off withdraws every board, including one that a remote tag authorised; tags and
// sessions stay as they are.
void FakeGatewarden::applyFreeCharging(bool on)
{
    for (unsigned board = 1; board <= powerBoards_; ++board) {
        if (on)
            grantFreeCharging(board);
        else
            followChargingAuthStatus(board, 0);
    }
}

// On a board with status 1, session "A" and another tag, the session becomes empty, the status is
// left alone without a signal, and the tag is replaced.
void FakeGatewarden::grantFreeCharging(unsigned board)
{
    // As every grant of gatewarden: the vehicle session (none in
    // particular), the status, then the tag.
    followAuthorizedSession(board, "");
    followChargingAuthStatus(board, 1);
    followAuthorizedTag(board, freeChargingId, freeChargingTagType);
}

std::uint32_t FakeGatewarden::tagTypeOf(unsigned board) const
{
    const Glib::VariantBase info = property(boardPath(board, 2), stateInterface2, "AuthorizedTag");
    return std::get<1>(Glib::VariantBase::cast_dynamic<Glib::Variant<TagInfo>>(info).get());
}

void FakeGatewarden::followChargingAuthStatus(unsigned board, std::uint32_t status)
{
    const auto value = Glib::Variant<guint32>::create(status);
    if (!value.equal(property(boardPath(board, 1), stateInterface, "ChargingAuthStatus")))
        setChargingAuthStatus(board, status);
}

void FakeGatewarden::followAuthorizedSession(unsigned board, const std::string& session)
{
    if (!Glib::Variant<Glib::ustring>::create(session).equal(
            property(boardPath(board, 2), stateInterface2, "AuthorizedSession")))
        setAuthorizedSession(board, session);
}

// Compares version 2 because a change of type alone, with the same tag text, is visible only
// there.
void FakeGatewarden::followAuthorizedTag(unsigned board, const std::string& tag, std::uint32_t type)
{
    if (!tagInfo(tag, type).equal(property(boardPath(board, 2), stateInterface2, "AuthorizedTag")))
        setAuthorizedTag(board, tag, type);
}

Glib::VariantContainerBase FakeGatewarden::getConfiguration(const PeerCall& call) const
{
    Glib::Variant<std::vector<Glib::ustring>> keys;
    call.parameters.get_child(keys, 0);
    std::map<Glib::ustring, Glib::VariantBase> values;
    // One unknown key refuses the whole call, even if known keys came before it; an empty list is
    // answered with an empty map.
    for (const Glib::ustring& key : keys.get()) {
        if (key == "FreeCharging")
            values[key] = Glib::Variant<bool>::create(freeCharging_);
        else if (key == "FreeChargingID")
            values[key] = Glib::Variant<Glib::ustring>::create(freeChargingId);
        else
            throw PeerError("org.freedesktop.DBus.Error.NotSupported",
                            "FakeGatewarden keeps only FreeCharging and FreeChargingID, not " + key);
    }
    return Glib::VariantContainerBase::create_tuple(
        Glib::Variant<std::map<Glib::ustring, Glib::VariantBase>>::create(values));
}

Glib::VariantContainerBase FakeGatewarden::remoteAuthorization(const PeerCall& call)
{
    Glib::Variant<Glib::ustring> tag;
    call.parameters.get_child(tag, 0);
    std::uint32_t type = 0;
    // A call with the tag alone is recorded with type 0.
    if (call.parameters.get_n_children() > 1) {
        Glib::Variant<guint32> given;
        call.parameters.get_child(given, 1);
        type = given.get();
    }
    if (!authorizesRemotely_) {
        // As gatewarden: a refused tag withdraws every board; the tag and
        // the session stay. No error: the refusal shows in the status.
        for (unsigned board = 1; board <= powerBoards_; ++board)
            followChargingAuthStatus(board, 0);
        return {};
    }
    // As gatewarden: the vehicle session, the status, then the tag.
    for (unsigned board = 1; board <= powerBoards_; ++board) {
        // Each board is bound to its own vehicle, or to none if no session was read;
        // setVehicleSession can bind that one later. Repeating a call with the same tag, type and
        // vehicles finds all values equal and announces nothing.
        followAuthorizedSession(board, vehicleSession(board));
        followChargingAuthStatus(board, 1);
        followAuthorizedTag(board, tag.get(), type);
    }
    return {};
}

Glib::VariantContainerBase FakeGatewarden::remoteDeauthorization(const PeerCall&)
{
    // As gatewarden: the tag of the withdrawn authorisation stays.
    for (unsigned board = 1; board <= powerBoards_; ++board)
        followChargingAuthStatus(board, 0);
    return {};
}

// Reads the call log, so refused calls count too, and clearCalls() empties the result. Calls
// without arguments are skipped, which can make the list shorter than
// callCount("RemoteAuthorization").
std::vector<std::string> FakeGatewarden::remoteAuthorizations() const
{
    std::vector<std::string> tags;
    for (const PeerCall& call : calls("RemoteAuthorization")) {
        if (call.parameters.gobj() && call.parameters.get_n_children() > 0) {
            Glib::Variant<Glib::ustring> tag;
            call.parameters.get_child(tag, 0);
            tags.push_back(tag.get());
        }
    }
    return tags;
}

std::size_t FakeGatewarden::remoteDeauthorizations() const
{
    return callCount("RemoteDeauthorization");
}

}  // namespace testtools

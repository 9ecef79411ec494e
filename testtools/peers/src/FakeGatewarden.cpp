#include <peers/FakeGatewarden.hpp>

#include "InterfaceDocument.hpp"
#include "Paths.hpp"

namespace testtools {

namespace {

constexpr const char* config1 = "com.kovanta.Config1";

Glib::VariantBase tagInfo(const std::string& tag, std::uint32_t type)
{
    using Info = std::tuple<Glib::ustring, guint32, std::map<Glib::ustring, Glib::VariantBase>>;
    return Glib::Variant<Info>::create(Info{tag, type, {}});
}

}  // namespace

FakeGatewarden::FakeGatewarden(const std::string& address, FakeGatewardenOptions options)
    : PeerService(address, name), powerBoards_(options.powerBoards)
{
    const InterfaceDocument document = InterfaceDocument::load(GATEWARDEN_INTERFACE_FILE);
    addObject(rootPath, {document.interfaceXml(config1), document.interfaceXml(managementInterface)});
    addObject(rootPath2, {document.interfaceXml(config1), document.interfaceXml(managementInterface2)});
    for (unsigned board = 1; board <= powerBoards_; ++board) {
        addObject(boardPath(board, 1), {document.interfaceXml(stateInterface)});
        addObject(boardPath(board, 2), {document.interfaceXml(stateInterface2)});
    }
    // LearningMode is declared readwrite but never changes: gatewarden
    // refuses every Set and announces nothing.
    neverAnnounce(managementInterface, "LearningMode");
    neverAnnounce(managementInterface2, "LearningMode");
    for (const char* interface : {managementInterface, managementInterface2}) {
        addMethod(interface, "RemoteAuthorization", [this](const PeerCall& call) { return remoteAuthorization(call); });
        addMethod(interface, "RemoteDeauthorization",
                  [this](const PeerCall& call) { return remoteDeauthorization(call); });
    }
    setProperty(rootPath, managementInterface, "LearningMode", Glib::Variant<bool>::create(false), false);
    setProperty(rootPath2, managementInterface2, "LearningMode", Glib::Variant<bool>::create(false), false);
    for (unsigned board = 1; board <= powerBoards_; ++board) {
        setProperties(boardPath(board, 1), stateInterface,
                      {{"ChargingAuthStatus", Glib::Variant<guint32>::create(0)},
                       {"AuthorizedTag", Glib::Variant<Glib::ustring>::create("")}},
                      false);
        setProperties(boardPath(board, 2), stateInterface2,
                      {{"ChargingAuthStatus", Glib::Variant<guint32>::create(0)}, {"AuthorizedTag", tagInfo("", 0)}},
                      false);
    }
    if (options.joinBus)
        join();
}

FakeGatewarden::~FakeGatewarden()
{
    leave();
}

std::string FakeGatewarden::boardPath(unsigned board, unsigned version)
{
    return peerpaths::board(version == 2 ? rootPath2 : rootPath, board);
}

void FakeGatewarden::setChargingAuthStatus(unsigned board, std::uint32_t status)
{
    setProperty(boardPath(board, 1), stateInterface, "ChargingAuthStatus", Glib::Variant<guint32>::create(status));
    setProperty(boardPath(board, 2), stateInterface2, "ChargingAuthStatus", Glib::Variant<guint32>::create(status));
}

void FakeGatewarden::setAuthorizedTag(unsigned board, const std::string& tag, std::uint32_t type)
{
    setProperty(boardPath(board, 1), stateInterface, "AuthorizedTag", Glib::Variant<Glib::ustring>::create(tag));
    setProperty(boardPath(board, 2), stateInterface2, "AuthorizedTag", tagInfo(tag, type));
}

void FakeGatewarden::setAuthorizesRemotely(bool authorizes)
{
    authorizesRemotely_ = authorizes;
}

Glib::VariantContainerBase FakeGatewarden::remoteAuthorization(const PeerCall& call)
{
    Glib::Variant<Glib::ustring> tag;
    call.parameters.get_child(tag, 0);
    std::uint32_t type = 0;
    if (call.parameters.get_n_children() > 1) {
        Glib::Variant<guint32> given;
        call.parameters.get_child(given, 1);
        type = given.get();
    }
    if (!authorizesRemotely_)
        return {};
    for (unsigned board = 1; board <= powerBoards_; ++board) {
        setAuthorizedTag(board, tag.get(), type);
        setChargingAuthStatus(board, 1);
    }
    return {};
}

Glib::VariantContainerBase FakeGatewarden::remoteDeauthorization(const PeerCall&)
{
    for (unsigned board = 1; board <= powerBoards_; ++board) {
        setAuthorizedTag(board, "");
        setChargingAuthStatus(board, 0);
    }
    return {};
}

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

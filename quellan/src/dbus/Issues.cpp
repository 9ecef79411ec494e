/*
 * Answers GetListing with the active issues, read from the issues handler at each call and packed
 * as pairs of time and identifier.
 */
#include "dbus/Issues.hpp"

#include "dbus/DBusErrors.hpp"
#include "dbus/Peers.hpp"
#include "nmstate/IssuesHandler.hpp"
#include "framework/Logger.hpp"

#include <tuple>
#include <typeinfo>

namespace dbus {

namespace {

// The out type a(us) has to match the tuple vector built in onMethodCall; change both together.
const char* const introspectionBody =
    "<method name='GetListing'>\n"
    "   <arg type='a(us)' name='activeIssues' direction='out'/>\n"
    "</method>\n"
    "<signal name='ClearedIssues'>\n"
    "   <arg type='u' name='timestamp'/>\n"
    "   <arg type='as' name='issues'/>\n"
    "</signal>\n"
    "<signal name='NewIssues'>\n"
    "   <arg type='u' name='timestamp'/>\n"
    "   <arg type='as' name='issues'/>\n"
    "</signal>\n";

}  // namespace

Issues::Issues(nmstate::IssuesHandler& issues) : Interface(peers::issuesInterface, introspectionBody), issues_(issues)
{
}

Glib::VariantContainerBase Issues::onMethodCall(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                                const Glib::ustring& method,
                                                const Glib::VariantContainerBase& parameters)
{
    WALLBOX_LOG(LOG_INFO, "Method call on %s FROM: %s OBJ: %s METHOD: %s PARAMS: %s", getName().c_str(), sender.c_str(),
         objectPath.c_str(), method.c_str(), parameters ? parameters.print(true).c_str() : "()");
    // The method is checked before the path, so a wrong method on a wrong path gives the
    // unknown-method error.
    if (method != "GetListing")
        throw makeUnknownMethodError(method);
    if (objectPath != peers::quellanObject)
        throw makeUnknownObjectError(objectPath);
    try {
        std::vector<std::tuple<guint32, Glib::ustring>> listing;
        for (const auto& [timestamp, issue] : issues_.getActiveIssues())
            listing.emplace_back(timestamp, nmstate::issueIdentifier(issue));
        // A D-Bus reply is a tuple of its out arguments, so the array is wrapped once more: one
        // issue "X" active since 100 gives ([(100, 'X')],). Without active issues the array is
        // empty, which is no error.
        return Glib::VariantContainerBase::create_tuple(
            Glib::Variant<std::vector<std::tuple<guint32, Glib::ustring>>>::create(listing));
    } catch (const std::out_of_range& e) {
        // Without these handlers the server would answer FAILED instead of INVALID_ARGS.
        throw makeInvalidArgumentError(e.what());
    } catch (const std::bad_cast& e) {
        throw makeInvalidArgumentError(e.what());
    }
}

}  // namespace dbus

/*
 * Gives every signal callback an empty body, so a handler overrides just those it needs and a
 * signal it does not override passes through it without effect.
 */
#include "framework/dbus/SignalHandler.hpp"

namespace framework::dbus {

void SignalHandler::onPropertiesChanged(const Glib::ustring&, const Glib::ustring&, const Dictionary&) {}
void SignalHandler::onUpdateChargerLockedByError(const Glib::ustring&, const Glib::ustring&,
                                                 const std::vector<std::uint32_t>&)
{
}
void SignalHandler::onClearedIssues(const Glib::ustring&, const Glib::ustring&, const std::vector<issues::Issue>&) {}
void SignalHandler::onNewIssues(const Glib::ustring&, const Glib::ustring&, const std::vector<issues::Issue>&) {}

}  // namespace framework::dbus

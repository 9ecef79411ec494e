#include "lumend/src/dbus/NameOwnerWatch.hpp"

#include "framework/ExceptionText.hpp"
#include "framework/dbus/SystemBus.hpp"
#include "framework/Logger.hpp"

#include <giomm/dbuswatchname.h>
#include <giomm/init.h>

#include <utility>

namespace dbus {

struct NameOwnerWatch::State {
    std::string name;
    Handler handler;
    bool open = true;    // false once the watch is gone
    bool seen = false;   // a first appearance or vanishing has been reported by GIO
    std::string owner;   // the present owner; empty while the name has none
};

NameOwnerWatch::NameOwnerWatch(const std::string& name, Handler handler) : state_(std::make_shared<State>())
{
    Gio::init();
    state_->name = name;
    state_->handler = std::move(handler);
    const auto connection = framework::dbus::getSystemBusConnection();
    // The slots hold the state, not this object: GIO may keep them a little
    // beyond unwatch_name.
    auto state = state_;
    id_ = Gio::DBus::watch_name(
        connection, name,
        [state](const Glib::RefPtr<Gio::DBus::Connection>&, Glib::ustring, const Glib::ustring& owner) {
            const bool initial = !state->seen;
            state->seen = true;
            if (!state->open || owner.raw() == state->owner)
                return;
            state->owner = owner.raw();
            try {
                state->handler(state->owner, initial);
            } catch (...) {
                WALLBOX_LOG(LOG_ERR, "Handling the new owner of %s failed: %s", state->name.c_str(),
                              framework::currentExceptionText().c_str());
            }
        },
        [state](const Glib::RefPtr<Gio::DBus::Connection>&, Glib::ustring) {
            state->seen = true;
            state->owner.clear();
        });
}

NameOwnerWatch::~NameOwnerWatch()
{
    state_->open = false;
    Gio::DBus::unwatch_name(id_);
}

}  // namespace dbus

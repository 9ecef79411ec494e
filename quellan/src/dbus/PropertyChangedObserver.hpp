#pragma once

#include <functional>
#include <giomm/dbusproxy.h>
#include <glibmm/ustring.h>
#include <glibmm/variant.h>
#include <map>
#include <string>
#include <vector>

namespace dbus {

// Routes the PropertiesChanged signal of one proxy to one handler per
// property name. Handlers run on the thread of the main context the proxy
// was created under (quellan: the GLib main-loop thread).
class PropertyChangedObserver {
public:
    using Handler = std::function<void(const Glib::VariantBase& value)>;

    virtual ~PropertyChangedObserver() = default;
    PropertyChangedObserver() = default;
    PropertyChangedObserver(PropertyChangedObserver&&) = default;
    PropertyChangedObserver& operator=(PropertyChangedObserver&&) = default;

    // Registers `handler` for `propertyName`; a name that has a handler
    // keeps the first one.
    virtual void addPropertyChangedHandler(const std::string& propertyName, Handler handler);

    // Calls the handler of every changed property that has one, in name
    // order; others and the invalidated names are ignored. An exception of a
    // handler is logged at priority 3 and the next property is handled.
    virtual void onPropertiesChanged(const Gio::DBus::Proxy::MapChangedProperties& changed,
                                     const std::vector<Glib::ustring>& invalidated);

private:
    std::map<std::string, Handler> handlers_;
};

}  // namespace dbus

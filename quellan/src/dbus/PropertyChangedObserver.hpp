#pragma once

#include <functional>
#include <giomm/dbusproxy.h>
#include <glibmm/ustring.h>
#include <glibmm/variant.h>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace dbus {

// Routes the PropertiesChanged signal of one proxy to one handler per
// property name. Handlers run on the thread of the main context the proxy
// was created under (quellan: the GLib main-loop thread).
class PropertyChangedObserver {
public:
    using Handler = std::function<void(const Glib::VariantBase& value)>;
    using InvalidatedHandler = std::function<void()>;

    virtual ~PropertyChangedObserver() = default;
    PropertyChangedObserver() = default;
    PropertyChangedObserver(PropertyChangedObserver&&) = default;
    PropertyChangedObserver& operator=(PropertyChangedObserver&&) = default;

    // Registers `handler` for `propertyName`; a name that has a handler
    // keeps the first one.
    virtual void addPropertyChangedHandler(const std::string& propertyName, Handler handler);

    // Calls the handler of every changed property that has one, in name
    // order; others are ignored. Then, once, each invalidated handler one of
    // whose names is among the invalidated ones. An exception of a handler
    // is logged at priority 3 and the next one is called.
    virtual void onPropertiesChanged(const Gio::DBus::Proxy::MapChangedProperties& changed,
                                     const std::vector<Glib::ustring>& invalidated);

    // Registers `handler` for a signal that invalidates any of `names`: their
    // values are no longer known. A proxy reports every cached name
    // invalidated when the peer's name loses its owner (its cache is
    // dropped; a new owner's values come as changes once it answers).
    void addPropertiesInvalidatedHandler(std::vector<std::string> names, InvalidatedHandler handler);

private:
    std::map<std::string, Handler> handlers_;
    std::vector<std::pair<std::vector<std::string>, InvalidatedHandler>> invalidatedHandlers_;
};

}  // namespace dbus

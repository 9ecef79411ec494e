#pragma once

// Small helpers of the fake-peer tests: values, tuples and a giomm proxy as
// the daemons use it (created on the test thread, its cache kept current by
// the test's pumping of the default main context).

#include "DBusCall.hpp"
#include "MainLoopPump.hpp"
#include "PrivateBus.hpp"

#include <giomm/dbusproxy.h>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace peertest {

using Dictionary = std::map<Glib::ustring, Glib::VariantBase>;

inline Glib::VariantBase i32(gint32 value) { return Glib::Variant<gint32>::create(value); }
inline Glib::VariantBase u32(guint32 value) { return Glib::Variant<guint32>::create(value); }
inline Glib::VariantBase text(const std::string& value) { return Glib::Variant<Glib::ustring>::create(value); }
inline Glib::VariantBase dictionary(const Dictionary& values) { return Glib::Variant<Dictionary>::create(values); }

inline Glib::VariantContainerBase tuple(const Glib::VariantBase& value)
{
    return Glib::VariantContainerBase::create_tuple(value);
}

// A proxy on the process's system bus (the PrivateBus), loading properties.
inline Glib::RefPtr<Gio::DBus::Proxy> proxy(const std::string& name, const std::string& path,
                                            const std::string& interface)
{
    return Gio::DBus::Proxy::create_for_bus_sync(Gio::DBus::BUS_TYPE_SYSTEM, name, path, interface);
}

// The cached value of `property` as T; T{} when absent or of another type.
template <typename T>
T cached(const Glib::RefPtr<Gio::DBus::Proxy>& proxy, const std::string& property)
{
    Glib::VariantBase value;
    proxy->get_cached_property(value, property);
    if (!value || !value.is_of_type(Glib::Variant<T>::variant_type()))
        return T{};
    return Glib::VariantBase::cast_dynamic<Glib::Variant<T>>(value).get();
}

// Records the signals that `sender` emits from any object, as
// "<path> <interface>.<member> <parameters>". Created, and filled by the
// pumping of the default main context, on the test thread.
class SignalLog {
public:
    explicit SignalLog(const std::string& sender)
    {
        connection_ = Gio::DBus::Connection::get_sync(Gio::DBus::BUS_TYPE_SYSTEM);
        id_ = connection_->signal_subscribe(
            [this](const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring&, const Glib::ustring& path,
                   const Glib::ustring& interface, const Glib::ustring& member,
                   const Glib::VariantContainerBase& parameters) {
                seen.push_back(path + " " + interface + "." + member + " " + parameters.print());
            },
            sender);
        testtools::roundTrip();
    }
    ~SignalLog() { connection_->signal_unsubscribe(id_); }
    SignalLog(const SignalLog&) = delete;
    SignalLog& operator=(const SignalLog&) = delete;

    bool waitFor(std::size_t count)
    {
        return testtools::pumpUntil([&] { return seen.size() >= count; });
    }

    std::vector<std::string> seen;

private:
    Glib::RefPtr<Gio::DBus::Connection> connection_;
    guint id_ = 0;
};

}  // namespace peertest

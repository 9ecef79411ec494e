#pragma once

#include <giomm/dbusconnection.h>
#include <glibmm/variant.h>
#include <string>

namespace testtools {

// A D-Bus call's time-out in milliseconds, as GDBus takes it, with the
// build's margin (testtools::scaled(), testtools/wait/Deadline.hpp); GDBus's
// default (a negative value) as it is. Every call of the test tools waits for
// its reply with it.
int scaledCallTimeout(int timeout_ms);

// Outcome of one D-Bus call made by a test as a real client.
struct CallResult {
    bool ok = false;
    Glib::VariantContainerBase reply;  // the reply tuple when ok
    std::string errorName;             // e.g. "org.freedesktop.DBus.Error.UnknownMethod"
    std::string errorMessage;          // the error's text, without GDBus's name prefix
};

// Calls interface.method on `path` of `busName` over `connection` (e.g.
// PrivateBus::connect()) and waits up to `timeout_ms` (with the build's
// margin: a deadline, testtools/wait/Deadline.hpp; GDBus's default when
// negative) for the answer. An error reply is returned, not thrown, with its
// D-Bus name and text.
CallResult callMethod(const Glib::RefPtr<Gio::DBus::Connection>& connection, const std::string& busName,
                      const std::string& path, const std::string& interface, const std::string& method,
                      const Glib::VariantContainerBase& parameters = {}, int timeout_ms = 5000);

// org.freedesktop.DBus.Properties.Get of one property; the reply is (v).
CallResult getProperty(const Glib::RefPtr<Gio::DBus::Connection>& connection, const std::string& busName,
                       const std::string& path, const std::string& interface, const std::string& property,
                       int timeout_ms = 5000);

// A GVariant text (g_variant_parse()'s syntax) as a tuple, e.g. a call's
// parameters; std::invalid_argument with the parser's message when it is
// none. With `type` (a tuple type, e.g. "(a{sv})") the text must be of that
// type, which also types what the text leaves open ("({},)"); a value of
// another type is parsed as the one child of a tuple, e.g.
// parsedTuple("(" + text + ",)", "(" + type + ")").get_child(0).
Glib::VariantContainerBase parsedTuple(const std::string& text, const char* type = nullptr);

// Returns once the bus has handled everything that `connection` (empty: the
// process's shared system connection) sent before, e.g. the match rules of
// signal subscriptions just made: a peer that emits afterwards is heard.
void roundTrip(const Glib::RefPtr<Gio::DBus::Connection>& connection = {});

}  // namespace testtools

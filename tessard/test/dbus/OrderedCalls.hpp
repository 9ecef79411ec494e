#pragma once

// Method calls sent one after the other on one connection without waiting
// for their answers, so that the bus delivers them in the order sent; the
// answers are taken on a main context of the calling thread.

#include <giomm/dbusconnection.h>
#include <glibmm/variant.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

namespace tessardtest {

class OrderedCalls {
public:
    // Pushes a main context of its own as the calling thread's default; the
    // destructor pops it. One thread only.
    explicit OrderedCalls(Glib::RefPtr<Gio::DBus::Connection> connection);
    ~OrderedCalls();
    OrderedCalls(const OrderedCalls&) = delete;
    OrderedCalls& operator=(const OrderedCalls&) = delete;

    // Sends the call and returns once the connection has written it.
    void send(const std::string& service, const std::string& path, const std::string& interface,
              const std::string& method, const Glib::VariantContainerBase& parameters = {});
    // Takes the answers until every call sent has one (or `timeout`, with the
    // build's margin, has passed): "ok" or the error's D-Bus name, in the
    // order sent; "" for a call not answered.
    std::vector<std::string> answers(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    Glib::RefPtr<Gio::DBus::Connection> connection_;
    GMainContext* context_;
    std::deque<std::string> answers_;  // stable: the callbacks write into it
};

}  // namespace tessardtest

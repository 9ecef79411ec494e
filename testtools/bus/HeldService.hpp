#pragma once

// A peer that owns its name and answers nothing for a while, as a daemon
// whose main loop hangs: the thread of a testtools::FakeService held until
// the test lets it go.

#include "FakeService.hpp"

#include <giomm/dbusconnection.h>
#include <glibmm/variant.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

namespace testtools {

// Holds `service`'s thread from construction (once the constructor returns,
// nothing more is answered) until release() or the end of the scope, so a
// test that fails early still lets it go. Calls and property reads that
// reach it meanwhile are answered afterwards.
class HeldService {
public:
    explicit HeldService(FakeService& service) : service_(service)
    {
        std::promise<void> holding;
        service_.runAfter(std::chrono::milliseconds(0), [&holding, held = release_.get_future().share()] {
            holding.set_value();
            held.wait();
        });
        holding.get_future().wait();
    }
    ~HeldService() { release(); }
    HeldService(const HeldService&) = delete;
    HeldService& operator=(const HeldService&) = delete;

    // Has the held service own its bus name (on its connection, not through
    // its held thread), as a daemon that takes its name and then hangs; a
    // peer that follows the name asks it in vain from the first moment.
    // std::runtime_error when the name is owned already.
    void ownName()
    {
        const auto reply = service_.connection()->call_sync(
            "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            Glib::VariantContainerBase::create_tuple(
                {Glib::Variant<Glib::ustring>::create(service_.busName()), Glib::Variant<guint32>::create(4)}),
            "org.freedesktop.DBus");
        Glib::Variant<guint32> result;
        reply.get_child(result, 0);
        if (result.get() != 1)
            throw std::runtime_error("HeldService: " + service_.busName() + " is owned already");
    }

    void release()
    {
        if (!released_)
            release_.set_value();
        released_ = true;
    }

private:
    FakeService& service_;
    std::promise<void> release_;
    bool released_ = false;
};

}  // namespace testtools

#pragma once

#include <chrono>
#include <functional>
#include <glibmm/main.h>

namespace testtools {

// Iterates a GLib main context until `predicate` holds or `timeout` (with
// the build's margin, testtools/wait/Deadline.hpp) has passed; returns the
// predicate's last value. Signal subscriptions, proxies and name watches
// that a test makes on its own thread deliver their callbacks through that
// thread's default context, so a test pumps it while it waits for them. The
// context must not be iterated by another thread at the same time. Empty
// `context`: the global default context.
bool pumpUntil(const std::function<bool()>& predicate,
               std::chrono::milliseconds timeout = std::chrono::seconds(5),
               const Glib::RefPtr<Glib::MainContext>& context = {});

// The same for a period that keeps its length: whether `predicate` held at
// some point within it. For what must not happen within a period:
// EXPECT_FALSE(pumpSeenWithin(..., 300ms)).
bool pumpSeenWithin(const std::function<bool()>& predicate, std::chrono::milliseconds period,
                    const Glib::RefPtr<Glib::MainContext>& context = {});

// Iterates the context for `period` (which keeps its length), dispatching
// what comes meanwhile.
void pumpFor(std::chrono::milliseconds period, const Glib::RefPtr<Glib::MainContext>& context = {});

// Dispatches what is ready on the context now, without blocking.
void pumpPending(const Glib::RefPtr<Glib::MainContext>& context = {});

}  // namespace testtools

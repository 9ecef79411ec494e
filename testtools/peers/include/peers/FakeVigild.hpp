#pragma once

#include <peers/IssuePublisher.hpp>

namespace testtools {

struct FakeVigildOptions {
    // Own the bus name at the end of the constructor; false: call join().
    bool joinBus = true;
};

// A stand-in for the system monitor vigild (com.kovanta.vigild) as its
// peers meet it on the bus:
//
//   /com/kovanta/Monitoring1   State2.Issues
//
// As at vigild, "/", "/com" and "/com/kovanta" list their child node, so a
// walk by Introspect from "/" reaches the issue object. State2.Issues as
// IssuePublisher.
//
// Left out: com.kovanta.Config1.Network (ChangeInterfaceAvailability),
// which vigild answers on every path but keeps out of its introspection
// data; the fake answers UnknownMethod. vigild answers the calls of
// org.freedesktop.DBus.Properties with UnknownMethod, the fake's library
// answers them (GetAll: no properties).
class FakeVigild : public IssuePublisher {
public:
    static constexpr const char* name = "com.kovanta.vigild";
    static constexpr const char* issuesPath = "/com/kovanta/Monitoring1";

    explicit FakeVigild(const std::string& address, FakeVigildOptions options = {});
    ~FakeVigild() override;
};

}  // namespace testtools

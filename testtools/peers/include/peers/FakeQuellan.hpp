#pragma once

#include <peers/IssuePublisher.hpp>

namespace testtools {

struct FakeQuellanOptions {
    // Own the bus name at the end of the constructor; false: call join().
    bool joinBus = true;
};

// A stand-in for the energy-manager link quellan (com.kovanta.quellan) as
// its peers meet it on the bus:
//
//   /com/kovanta/Hems1/ModBus   Config1 (without ConfigurationChanged), State2.Issues
//
// The parents of the object list it, so a walk by Introspect from "/"
// reaches it. State2.Issues as IssuePublisher. Config1 is not implemented:
// its methods answer UnknownMethod.
class FakeQuellan : public IssuePublisher {
public:
    static constexpr const char* name = "com.kovanta.quellan";
    static constexpr const char* issuesPath = "/com/kovanta/Hems1/ModBus";

    explicit FakeQuellan(const std::string& address, FakeQuellanOptions options = {});
    ~FakeQuellan() override;
};

}  // namespace testtools

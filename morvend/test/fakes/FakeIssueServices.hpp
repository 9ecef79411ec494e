#pragma once

#include "IssuesPublisher.hpp"

#include <string>

// quellan as morvend's discovery meets it: com.kovanta.quellan with
// com.kovanta.Config1 and com.kovanta.State2.Issues on
// /com/kovanta/Hems1/ModBus, registered so that Introspect lists the path
// from "/" on down.
class FakeQuellan : public FakeIssuePeer {
public:
    static constexpr const char* issuesPath = "/com/kovanta/Hems1/ModBus";

    explicit FakeQuellan(const std::string& address, const std::string& busName = "com.kovanta.quellan");
};

// vigild as morvend's discovery meets it: com.kovanta.vigild with
// com.kovanta.State2.Issues on /com/kovanta/Monitoring1, whose signals
// declare one argument of type "uas" named "Issues". With `listsChildren`
// false it answers Introspect like vigild does: every path but its issue
// object, the root included, gives "<node>\n</node>\n", so a walk from "/"
// ends at once. With true, the paths above the object list their children.
class FakeVigild : public FakeIssuePeer {
public:
    static constexpr const char* issuesPath = "/com/kovanta/Monitoring1";

    FakeVigild(const std::string& address, bool listsChildren);
};

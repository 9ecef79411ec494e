// Walking a service's objects by Introspect and comparing two services.

#include "FakeService.hpp"
#include "Introspection.hpp"
#include "PrivateBus.hpp"

#include <functional>
#include <gtest/gtest.h>

namespace {

using testtools::FakeService;
using testtools::InterfaceShape;
using testtools::ServiceShape;

// Covers what the shape has to tell apart: arguments in and out, a method without any, a signal,
// and properties with and without an annotation and with both kinds of access.
const char* const meterXml = R"(<node>
  <interface name='com.kovanta.Test.Meter'>
    <method name='Reset'>
      <arg type='u' name='kind' direction='in'/>
      <arg type='b' name='done' direction='out'/>
    </method>
    <method name='Ping'/>
    <signal name='Tick'><arg type='u' name='n'/><arg type='as' name='ids'/></signal>
    <property name='Energy' type='x' access='read'/>
    <property name='Serial' type='s' access='read'>
      <annotation name='org.freedesktop.DBus.Property.EmitsChangedSignal' value='false'/>
    </property>
    <property name='Label' type='s' access='readwrite'/>
  </interface>
</node>)";

// Every property of the interface says "const" unless it says otherwise.
const char* const infoXml = R"(<node>
  <interface name='com.kovanta.Test.Info'>
    <annotation name='org.freedesktop.DBus.Property.EmitsChangedSignal' value='const'/>
    <property name='Model' type='s' access='read'/>
    <property name='Slots' type='u' access='read'>
      <annotation name='org.freedesktop.DBus.Property.EmitsChangedSignal' value='invalidates'/>
    </property>
  </interface>
</node>)";

TEST(Introspection, WalksEveryObjectBelowTheRootWithTheShapeOfItsInterfaces)
{
    testtools::PrivateBus bus;
    FakeService fake(bus.address(), "com.kovanta.test");
    // Nothing is served at /com, /com/kovanta or /com/kovanta/Meters. The walk has to pass through
    // them to reach the served objects, one of which lies below another, but they do not count:
    // the shape has 3 entries.
    fake.serve("/com/kovanta/Meters/1", meterXml);
    fake.serve("/com/kovanta/Meters/1/Info", infoXml);
    fake.serve("/com/kovanta/Other", infoXml);
    fake.ownName();

    const ServiceShape shape = testtools::introspectService(bus.connect(), "com.kovanta.test");
    ASSERT_EQ(shape.size(), 3u);
    const InterfaceShape& meter = shape.at("/com/kovanta/Meters/1").at("com.kovanta.Test.Meter");
    // Members are compared as text made of kind, name and types. Argument names such as 'kind' do
    // not appear, and signal arguments carry no direction.
    EXPECT_EQ(meter.members, (std::set<std::string>{"method Reset(in u, out b)", "method Ping()", "signal Tick(u, as)",
                                                    "property Energy x read", "property Serial s read",
                                                    "property Label s readwrite"}));
    // Energy and Label have no annotation, neither of their own nor on the interface, so they get
    // the D-Bus default "true".
    EXPECT_EQ(meter.emitsChangedSignal,
              (std::map<std::string, std::string>{{"Energy", "true"}, {"Serial", "false"}, {"Label", "true"}}));
    // Model takes "const" from its interface, while the annotation of Slots itself wins over it.
    EXPECT_EQ(shape.at("/com/kovanta/Meters/1/Info").at("com.kovanta.Test.Info").emitsChangedSignal,
              (std::map<std::string, std::string>{{"Model", "const"}, {"Slots", "invalidates"}}));
    // A single interface: the standard ones, such as Properties and Introspectable, are left out
    // of the shape.
    EXPECT_EQ(shape.at("/com/kovanta/Other").size(), 1u);

    // From another root only the objects below it.
    EXPECT_EQ(testtools::introspectService(bus.connect(), "com.kovanta.test", "/com/kovanta/Meters").size(), 2u);
    // A name without an owner is an error, not an empty shape, which could pass for a service
    // without objects.
    EXPECT_THROW(testtools::introspectService(bus.connect(), "com.kovanta.absent"), std::runtime_error);
}

// Feeds differences() pairs of hand-made shapes, without a bus, and compares the complete text, so
// that a surplus line fails a case as much as a missing one.
TEST(Introspection, NamesEachDifferenceOfACandidateFromItsReference)
{
    InterfaceShape meter;
    meter.members = {"method Ping()", "property Energy x read"};
    meter.emitsChangedSignal = {{"Energy", "true"}};
    const ServiceShape reference = {{"/a", {{"com.kovanta.Meter", meter}}}, {"/b", {{"com.kovanta.Meter", meter}}}};

    // Each case changes a copy, so `reference` stays the same for every row.
    const auto changed = [&](const std::function<void(ServiceShape&)>& change) {
        ServiceShape candidate = reference;
        change(candidate);
        return candidate;
    };
    // With allObjects false, objects that the candidate lacks are not reported. Objects that only
    // the candidate has are reported all the same, as the "/c" row shows.
    const struct {
        const char* what;
        ServiceShape candidate;
        bool allObjects;
        std::string expected;
    } cases[] = {
        {"the same", reference, true, ""},
        {"an object left out", changed([](ServiceShape& s) { s.erase("/b"); }), true,
         "/b: only the reference serves this object\n"},
        {"an object left out, allowed", changed([](ServiceShape& s) { s.erase("/b"); }), false, ""},
        {"an object of its own", changed([&](ServiceShape& s) { s["/c"] = reference.at("/a"); }), false,
         "/c: only the candidate serves this object\n"},
        {"an interface of its own", changed([&](ServiceShape& s) { s["/a"]["com.kovanta.Extra"] = meter; }), true,
         "/a: only the candidate serves com.kovanta.Extra\n"},
        {"a member of another type",
         changed([](ServiceShape& s) {
             // Members are compared as whole texts, so one changed type gives two lines: "Energy x
             // read" is missing and "Energy i read" is extra. The entry of Energy in
             // emitsChangedSignal is untouched and adds no third line.
             s["/a"]["com.kovanta.Meter"].members = {"method Ping()", "property Energy i read"};
         }),
         true,
         "/a com.kovanta.Meter: only the reference has property Energy x read\n"
         "/a com.kovanta.Meter: only the candidate has property Energy i read\n"},
        {"a change announced where the reference sends none",
         changed([](ServiceShape& s) { s["/b"]["com.kovanta.Meter"].emitsChangedSignal["Energy"] = "false"; }), true,
         "/b com.kovanta.Meter: property Energy EmitsChangedSignal true in the reference, false in the candidate\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(testtools::differences(reference, c.candidate, c.allObjects), c.expected);
    }
}

}  // namespace

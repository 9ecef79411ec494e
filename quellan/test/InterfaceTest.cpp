/*
 * Checks what the base class dbus::Interface does by itself: it wraps the given members in an
 * interface element and answers unknown methods and properties with D-Bus errors.
 */
#include "dbus/Interface.hpp"

#include <giomm/dbuserror.h>
#include <gtest/gtest.h>

namespace {

// Overrides nothing, so each answer below comes from the base class.
class Plain : public dbus::Interface {
public:
    using Interface::Interface;
};

TEST(Interface, BuildsItsFragmentAndAnswersWhatItDoesNotServeWithoutBlanks)
{
    Plain plain("com.kovanta.Plain1", "<method name='Do'/>\n");
    EXPECT_EQ(plain.getName(), "com.kovanta.Plain1");
    EXPECT_EQ(plain.getXml(), "<interface name='com.kovanta.Plain1'>\n<method name='Do'/>\n</interface>\n");
    EXPECT_FALSE(plain.mayWaitForPeers());
    try {
        plain.onMethodCall(":1.1", "/x", "Foo", {});
        ADD_FAILURE() << "no exception";
    } catch (const Gio::DBus::Error& e) {
        EXPECT_EQ(e.code(), Gio::DBus::Error::UNKNOWN_METHOD);
        // The expected text joins "Method", the name and "unknown" without blanks; adding blanks
        // would break this comparison.
        EXPECT_EQ(e.what(), "MethodFoounknown");
    }
    try {
        plain.onGetProperty(":1.1", "/x", "Bar");
        ADD_FAILURE() << "no exception";
    } catch (const Gio::DBus::Error& e) {
        EXPECT_EQ(e.code(), Gio::DBus::Error::UNKNOWN_PROPERTY);
        EXPECT_EQ(e.what(), "PropertyBarunknown");
    }
}

}  // namespace

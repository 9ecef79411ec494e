// The shared part of the daemons' com.kovanta.Config1 adaptors.

#include "framework/dbus/Config1.hpp"

#include <giomm/dbuserror.h>
#include <giomm/dbusintrospection.h>
#include <giomm/init.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace {

namespace config1 = framework::dbus::config1;

// introspection() yields only the inside of an interface element, so it is wrapped in a node here
// before parsing. Malformed XML makes create_for_xml() throw, which fails the calling test.
Glib::RefPtr<Gio::DBus::InterfaceInfo> parsed(bool withChangedSignal)
{
    // giomm's type wrappers must be registered before the first one is used.
    Gio::init();
    const auto node = Gio::DBus::NodeInfo::create_for_xml("<node><interface name='com.kovanta.Config1'>" +
                                                          config1::introspection(withChangedSignal) +
                                                          "</interface></node>");
    return node->lookup_interface("com.kovanta.Config1");
}

TEST(Config1, DescribesTheTwoMethodsAndOnRequestTheChangedSignal)
{
    for (const bool withSignal : {false, true}) {
        SCOPED_TRACE(withSignal);
        const auto info = parsed(withSignal);
        ASSERT_TRUE(info);
        const auto get = info->lookup_method("GetConfiguration");
        const auto set = info->lookup_method("SetConfiguration");
        ASSERT_TRUE(get && set);
        // The signatures are read from the C struct behind the wrapper, where index 0 is the first
        // argument.
        EXPECT_STREQ(get->gobj()->in_args[0]->signature, "as");
        EXPECT_STREQ(get->gobj()->out_args[0]->signature, "a{sv}");
        EXPECT_STREQ(set->gobj()->in_args[0]->signature, "a{sv}");
        const auto changed = info->lookup_signal("ConfigurationChanged");
        // lookup_signal() gives an empty pointer for a signal that is not described, so the
        // conversion to bool tells whether it is there.
        EXPECT_EQ(bool(changed), withSignal);
        if (changed) {
            EXPECT_STREQ(changed->gobj()->args[0]->signature, "a{sv}");
        }
    }
}

TEST(Config1, UnpacksTheArgumentsAndPacksTheReply)
{
    // Deliberately not in alphabetical order: unpacking must keep the order the caller sent.
    const std::vector<Glib::ustring> keys{"B", "A"};
    EXPECT_EQ(config1::keys(Glib::VariantContainerBase::create_tuple(
                  Glib::Variant<std::vector<Glib::ustring>>::create(keys))),
              keys);
    const config1::Values values{{"A", Glib::Variant<guint32>::create(7)},
                                 {"B", Glib::Variant<Glib::ustring>::create("x")}};
    const auto reply = config1::tuple(values);
    EXPECT_EQ(reply.get_type_string(), "(a{sv})");
    // The dictionary is the single child of the reply tuple, hence the trailing comma in the
    // printed text. Each value stays boxed as a variant, shown by the angle brackets.
    EXPECT_EQ(reply.print(false), "({'A': <uint32 7>, 'B': <'x'>},)");
    // values() can unpack what tuple() packed because both use the shape (a{sv}).
    EXPECT_EQ(config1::values(reply).size(), 2u);
}

// A call without a value, with a value of another type, or one the store
// refuses gets InvalidArgs with the reason.
TEST(Config1, AnswersWhatTheStoreOrTheUnpackingRefusesWithInvalidArgs)
{
    // A tuple holding one uint32 where values() expects a dictionary.
    const auto wrongType = Glib::VariantContainerBase::create_tuple(Glib::Variant<guint32>::create(1));
    const struct {
        const char* what;
        std::function<Glib::VariantContainerBase()> handler;
        const char* text;  // empty: only the prefix is checked
    } cases[] = {
        {"unknown key", [] () -> Glib::VariantContainerBase { throw std::out_of_range("Key Nope unknown"); },
         "Invalid argument: Key Nope unknown"},
        {"wrong type", [&] { return config1::tuple(config1::values(wrongType)); }, ""},
        {"no value", [] { return config1::tuple(config1::values(Glib::VariantContainerBase::create_tuple(
                          std::vector<Glib::VariantBase>{}))); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            // The handler runs inside the wrapper, so an exception from the store and one from
            // unpacking take the same path to the caller.
            config1::refusalsAsInvalidArgs(c.handler);
            ADD_FAILURE() << "no error";
        } catch (const Gio::DBus::Error& e) {
            // The store's reason is known exactly; for the unpacking cases the reason is the
            // library's wording, so only the prefix is compared.
            EXPECT_EQ(e.code(), Gio::DBus::Error::INVALID_ARGS);
            if (*c.text)
                EXPECT_EQ(e.what(), c.text);
            else
                EXPECT_EQ(e.what().find("Invalid argument: "), 0u) << e.what();
        }
    }
    // Without an exception the handler's result passes through unchanged, even an empty container,
    // whose gobj() is null.
    EXPECT_EQ(config1::refusalsAsInvalidArgs([] { return Glib::VariantContainerBase(); }).gobj(), nullptr);
}

}  // namespace

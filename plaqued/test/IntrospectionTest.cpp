// The introspection text built from the entry list, and the conversions
// between the stored texts and D-Bus values.
#include "plaqued/src/dbus/DBusServices.hpp"

#include "JournalCapture.hpp"

#include <giomm/dbuserror.h>
#include <giomm/init.h>
#include <gtest/gtest.h>

namespace plaqued::dbus {
namespace {

// Builds an entry with the fields the introspection text depends on. An empty objectPath means the
// root object, and the defaults give a read-only string.
BoardInfoEntry entry(const std::string& objectPath, const std::string& interface, const std::string& name,
                     const std::string& type = "s", bool read = true, bool write = false)
{
    BoardInfoEntry e;
    e.objectPath = objectPath;
    e.interface = interface;
    e.name = name;
    e.type = type;
    e.isRead = read;
    e.isWrite = write;
    return e;
}

// Left open on purpose: each expected text adds its own closing tag after the interfaces and child
// nodes.
const std::string root = "<node name='/com/kovanta/Plaqued1'>";

class Introspection : public ::testing::Test {
protected:
    testtools::JournalCapture journal;
};

// The comparison is exact, so the spaces between the elements are part of what is fixed here, not
// just the XML structure.
TEST_F(Introspection, PublishesOneReadOnlyPropertyOnTheRootObject)
{
    EXPECT_EQ(DBusServices::generateXMLFile({entry("", "Board", "Serial")}),
              root + " <interface name='com.kovanta.Info1.Board'>  <property name='Serial' type='s' access='read'/>"
                     " </interface></node>");
}

// Covers the four access combinations; an entry that is neither readable nor writable is still
// published as "read". The spacing depends on position: an object's last interface has a space
// before its closing tag, an earlier one has none there but two spaces after it.
TEST_F(Introspection, BuildsTidyListsAsBefore)
{
    const std::vector<BoardInfoEntry> list = {
        entry("", "Board", "Serial"),
        entry("", "Board", "Revision", "u", true, true),
        entry("", "Firmware", "Version", "s", false, true),
        entry("", "Firmware", "Build", "i", false, false),
        entry("", "Firmware", "Date"),
        entry("a", "Fuses", "Lock", "b"),
        entry("b", "Settings", "Gain", "d", true, true),
    };
    EXPECT_EQ(DBusServices::generateXMLFile(list),
              root +
                  " <interface name='com.kovanta.Info1.Board'>"
                  "  <property name='Serial' type='s' access='read'/>"
                  " <property name='Revision' type='u' access='readwrite'/>"
                  "</interface>  <interface name='com.kovanta.Info1.Firmware'>"
                  "  <property name='Version' type='s' access='write'/>"
                  " <property name='Build' type='i' access='read'/>"
                  " <property name='Date' type='s' access='read'/>"
                  " </interface>"
                  "<node name='/com/kovanta/Plaqued1/a'> <interface name='com.kovanta.Info1.Fuses'>"
                  "  <property name='Lock' type='b' access='read'/> </interface></node>"
                  "<node name='/com/kovanta/Plaqued1/b'> <interface name='com.kovanta.Info1.Settings'>"
                  "  <property name='Gain' type='d' access='readwrite'/> </interface></node>"
                  "</node>");
}

// A list that jumps between objects and interfaces must still give one element for each of them,
// because a repeated interface would split its properties. In the mixed list, Revision has to join
// Board although Firmware and another object came in between.
TEST_F(Introspection, PutsEachPropertyInItsOwnInterfaceWhateverTheListOrder)
{
    const std::vector<BoardInfoEntry> tidy = {
        entry("", "Board", "Serial"), entry("", "Board", "Revision"), entry("", "Firmware", "Version"),
        entry("a", "Board", "Serial"), entry("a", "Fuses", "Lock"),
    };
    const std::vector<BoardInfoEntry> mixed = {
        entry("a", "Fuses", "Lock"), entry("", "Board", "Serial"), entry("", "Firmware", "Version"),
        entry("a", "Board", "Serial"), entry("", "Board", "Revision"),
    };
    const std::string expected =
        root +
        " <interface name='com.kovanta.Info1.Board'>"
        "  <property name='Serial' type='s' access='read'/> <property name='Revision' type='s' access='read'/>"
        "</interface>  <interface name='com.kovanta.Info1.Firmware'>"
        "  <property name='Version' type='s' access='read'/> </interface>"
        "<node name='/com/kovanta/Plaqued1/a'> <interface name='com.kovanta.Info1.Board'>"
        "  <property name='Serial' type='s' access='read'/>"
        "</interface>  <interface name='com.kovanta.Info1.Fuses'>"
        "  <property name='Lock' type='s' access='read'/> </interface></node></node>";
    EXPECT_EQ(DBusServices::generateXMLFile(tidy), expected);
    // The interfaces of /a follow their first appearance: Fuses first.
    const std::string mixedText = DBusServices::generateXMLFile(mixed);
    // Only the part for /a is compared, since that is where the order of the interfaces differs
    // from the tidy list.
    EXPECT_NE(mixedText.find("<node name='/com/kovanta/Plaqued1/a'> <interface name='com.kovanta.Info1.Fuses'>"
                             "  <property name='Lock' type='s' access='read'/></interface>  <interface "
                             "name='com.kovanta.Info1.Board'>  <property name='Serial' type='s' access='read'/>"
                             " </interface></node>"),
              std::string::npos)
        << mixedText;
    Gio::init();
    // GIO's own parser has to accept the text too, which a comparison of fragments can't show.
    EXPECT_NO_THROW(Gio::DBus::NodeInfo::create_for_xml(mixedText));
}

// The type "x" is a valid D-Bus type but not one that is handled here, so it is published as "s".
// toVariant does the same with its value, and the two have to agree or a read would return a type
// other than the published one.
TEST_F(Introspection, PublishesUnknownTypesAsStringsAndAnEmptyListAsAnEmptyRoot)
{
    EXPECT_EQ(DBusServices::generateXMLFile({entry("", "Board", "Odd", "x"), entry("", "Board", "None", "")}),
              root + " <interface name='com.kovanta.Info1.Board'>  <property name='Odd' type='s' access='read'/>"
                     " <property name='None' type='s' access='read'/> </interface></node>");
    EXPECT_EQ(DBusServices::generateXMLFile({}), root + "</node>");
}

TEST(StoredValues, ConvertToTheirDBusType)
{
    // Booleans are true for the exact text "true" and false for anything else tried here, without
    // an error. Doubles skip leading blanks and ignore what follows the number, so " 1.5x" gives
    // 1.5. 4000000000 is above the signed limit and must survive as unsigned.
    const struct {
        std::string type;
        std::string text;
        std::string printed;  // GLib's typed text
    } cases[] = {
        {"b", "true", "true"},           {"b", "True", "false"},         {"b", "1", "false"},
        {"d", " 1.5x", "1.5"},          {"i", "-42", "-42"},            {"i", "2147483647", "2147483647"},
        {"u", "4000000000", "uint32 4000000000"}, {"u", "0", "uint32 0"}, {"s", "x'y", "\"x'y\""},
        {"s", "", "''"},                 {"x", "12", "'12'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + " " + c.text);
        // Printing with types tells an unsigned 0 ("uint32 0") from a signed one, which GLib
        // prints as a bare number.
        EXPECT_EQ(DBusServices::toVariant(c.type, c.text).print(true), c.printed);
    }
}

TEST(StoredValues, RefuseTextsThatAreNotOfTheType)
{
    // The numbers lie just outside their ranges: 2147483648 is one above the largest int32 and
    // 4294967296 one above the largest uint32. "-1" must be refused, not wrapped to 4294967295.
    // The bytes ff fe are not UTF-8, which D-Bus requires of strings.
    const struct {
        std::string type;
        std::string text;
    } cases[] = {
        {"i", "abc"}, {"i", ""}, {"i", "2147483648"}, {"u", "-1"}, {"u", "4294967296"}, {"d", "x"},
        {"s", std::string("\xff\xfe", 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + " " + c.text);
        EXPECT_THROW(DBusServices::toVariant(c.type, c.text), Gio::DBus::Error);
    }
}

// The way back from a D-Bus value to file text. Strings skip GLib's printing, which would add
// quotes, so quotes that belong to the value stay as they are. Numbers are printed without their
// type: "uint32 7" could not be read back as a number.
TEST(StoredValues, KeepStringsAsSetAndPrintOtherTypesAsGLibDoes)
{
    EXPECT_EQ(DBusServices::toStoredText(Glib::Variant<Glib::ustring>::create("x'y")), "x'y");
    EXPECT_EQ(DBusServices::toStoredText(Glib::Variant<Glib::ustring>::create("'quoted'")), "'quoted'");
    EXPECT_EQ(DBusServices::toStoredText(Glib::Variant<guint32>::create(7)), "7");
    EXPECT_EQ(DBusServices::toStoredText(Glib::Variant<gint32>::create(-7)), "-7");
    EXPECT_EQ(DBusServices::toStoredText(Glib::Variant<bool>::create(true)), "true");
    EXPECT_EQ(DBusServices::toStoredText(Glib::Variant<double>::create(1.5)), "1.5");
}

}  // namespace
}  // namespace plaqued::dbus

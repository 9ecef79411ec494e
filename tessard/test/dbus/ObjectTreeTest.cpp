// The object tree, its introspection document, the answer to Introspect and
// the object-path parser, without a bus.

#include "dbus/ObjectXml.hpp"
#include "dbus/ObjectPath.hpp"
#include "dbus/ObjectTree.hpp"

#include <JournalCapture.hpp>
#include <giomm/init.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <syslog.h>

namespace {

using dbus::ObjectLayoutEntry;

const std::string m1 = "/com/kovanta/PowerBoardManager1";
const std::string m2 = "/com/kovanta/PowerBoardManager2";

// An interface that only names itself, standing in for every class key.
class NamedInterface : public dbus::Interface {
public:
    // The class key goes into the D-Bus name, so the key Config1 shows up as
    // com.kovanta.test.Config1 if the key's text matches its name, and the generated XML shows
    // which key each interface came from. The one property P has a fixed text that the document
    // test below repeats literally, so the two must change together.
    explicit NamedInterface(const std::string& name)
        : Interface({}, "com.kovanta.test." + name, "   <property name='P' type='u' access='read'/>\n")
    {
    }
    // The tests here only attach this interface and print it, so a method call has no answer to
    // give and ends in the unknown-method error.
    Glib::VariantContainerBase onMethodCall(const Glib::ustring&, const Glib::ustring&, const Glib::ustring& method,
                                            const Glib::VariantContainerBase&) override
    {
        throw unknownMethodError(method);
    }
    Glib::VariantBase onGetProperty(Glib::VariantBase&, const Glib::ustring&, const Glib::ustring&,
                                    const Glib::ustring& property) override
    {
        throw unknownPropertyError(property);
    }
};

// Holds an entry for each class key that the expected layout of the first test names. A key left
// out would make buildObjectTable drop that interface, as the test with only State2Issues shows.
dbus::InterfaceMap allInterfaces()
{
    dbus::InterfaceMap map;
    for (const std::string& key :
         {dbus::keys::OcppInterface, dbus::keys::RebootInterface, dbus::keys::PowerBoardManager1Connector,
          dbus::keys::PowerBoardManager1PowerBoard, dbus::keys::PowerBoardManager2,
          dbus::keys::PowerBoardManager2Connector, dbus::keys::PowerBoardManager2PowerBoard, dbus::keys::Info1Board,
          dbus::keys::Info1BoardPowerBoard, dbus::keys::Info1ManagerPowerBoard, dbus::keys::PowerBoardManager1Control,
          dbus::keys::Config1, dbus::keys::State2Issues})
        map[key] = std::make_unique<NamedInterface>(key);
    return map;
}

// Drops the class keys and keeps the layout's order, so a test can compare the whole tree shape in
// one assertion.
std::vector<std::string> paths(const std::vector<ObjectLayoutEntry>& layout)
{
    std::vector<std::string> out;
    for (const auto& entry : layout)
        out.push_back(entry.path);
    return out;
}

TEST(ObjectTree, HasTenObjectsForOneBoardWithOneConnector)
{
    using namespace dbus::keys;
    // The argument has one element per board, and its value is that board's connector count, so
    // {1} means one board with one connector.
    const auto layout = dbus::objectLayout({1});
    const std::vector<ObjectLayoutEntry> expected = {
        {"/com/kovanta/charging", {OcppInterface, RebootInterface}},
        {m1, {Config1}},
        {m1 + "/PowerBoards", {PowerBoardManager1Control, Config1}},
        {m1 + "/PowerBoards/1",
         {PowerBoardManager1PowerBoard, Info1Board, Info1BoardPowerBoard, PowerBoardManager1Control, Config1}},
        {m1 + "/PowerBoards/1/Hmi", {Info1Board}},
        {m1 + "/PowerBoards/1/Connectors/1", {PowerBoardManager1Connector, Config1}},
        {m2, {Config1, PowerBoardManager2, Info1ManagerPowerBoard}},
        {m2 + "/PowerBoards", {PowerBoardManager2PowerBoard, Config1, State2Issues}},
        {m2 + "/PowerBoards/1", {PowerBoardManager2PowerBoard, Info1Board, Info1BoardPowerBoard, State2Issues}},
        {m2 + "/PowerBoards/1/Connectors/1", {PowerBoardManager2Connector, State2Issues}},
    };
    // Must be an ASSERT: the loop indexes layout by the positions of expected, and a shorter
    // layout would be read past its end if the test went on.
    ASSERT_EQ(layout.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].path);
        EXPECT_EQ(layout[i].path, expected[i].path);
        EXPECT_EQ(layout[i].classKeys, expected[i].classKeys);
    }
}

TEST(ObjectTree, GivesConnectorObjectsOnlyToBoardsThatHaveConnectors)
{
    // Board 1 has two connectors and board 2 has none. Board 2 still gets its own object under
    // both managers, and its Hmi under the first, but no Connectors path. All paths of the first
    // manager come before those of the second.
    EXPECT_EQ(paths(dbus::objectLayout({2, 0})),
              (std::vector<std::string>{"/com/kovanta/charging", m1, m1 + "/PowerBoards", m1 + "/PowerBoards/1",
                                        m1 + "/PowerBoards/1/Hmi", m1 + "/PowerBoards/1/Connectors/1",
                                        m1 + "/PowerBoards/1/Connectors/2", m1 + "/PowerBoards/2",
                                        m1 + "/PowerBoards/2/Hmi", m2, m2 + "/PowerBoards", m2 + "/PowerBoards/1",
                                        m2 + "/PowerBoards/1/Connectors/1", m2 + "/PowerBoards/1/Connectors/2",
                                        m2 + "/PowerBoards/2"}));
}

TEST(ObjectTree, LeavesOutInterfacesNotServedAndPathsLeftEmpty)
{
    dbus::InterfaceMap some;
    // Of the ten objects in the {1} layout, three list State2Issues, all under the second manager.
    // The other seven end up with nothing attached and must not appear in the table.
    some[dbus::keys::State2Issues] = std::make_unique<NamedInterface>(dbus::keys::State2Issues);
    const auto objects = dbus::buildObjectTable(dbus::objectLayout({1}), some);
    std::vector<std::string> names;
    for (const auto& [path, attached] : objects) {
        names.push_back(path);
        // The layout names several class keys for these paths, but just the one present in the map
        // may be attached.
        EXPECT_EQ(attached.size(), 1u);
    }
    EXPECT_EQ(names, (std::vector<std::string>{m2 + "/PowerBoards", m2 + "/PowerBoards/1",
                                               m2 + "/PowerBoards/1/Connectors/1"}));
}

TEST(ObjectTree, DocumentListsPathsInByteOrderWithInterfacesInAttachOrder)
{
    // Created before the document is built, since the last two checks look for debug output
    // written during that work.
    testtools::JournalCapture journal;
    const auto interfaces = allInterfaces();
    const auto objects = dbus::buildObjectTable(dbus::objectLayout({1}), interfaces);
    const Glib::ustring xml = dbus::buildIntrospectionXml(objects);

    // The layout starts with the charging object, but in byte order 'P' sorts before 'c', so the
    // document opens with the first manager and closes with charging.
    const std::string first = " <node name='" + m1 + "'>\n  <interface name='com.kovanta.test.Config1'>\n";
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(xml.raw().rfind("<node>\n" + first, 0), 0u) << xml;
    const std::string last = " <node name='/com/kovanta/charging'>\n"
                             "  <interface name='com.kovanta.test.OcppInterface'>\n"
                             "   <property name='P' type='u' access='read'/>\n"
                             "  </interface>\n"
                             "  <interface name='com.kovanta.test.RebootInterface'>\n"
                             "   <property name='P' type='u' access='read'/>\n"
                             "  </interface>\n"
                             " </node>\n</node>\n";
    EXPECT_EQ(xml.raw().substr(xml.raw().size() - last.size()), last);
    // The children's opening tags carry a name attribute, so a bare <node> can match only the
    // root's opening tag.
    EXPECT_TRUE(journal.contains(LOG_DEBUG, "<node>"));
    EXPECT_TRUE(journal.contains(LOG_DEBUG, "</node>"));
}

TEST(Introspection, AnswersInterfacesInDocumentOrderAndListsChildren)
{
    // giomm has to be initialised before its wrapper classes, such as NodeInfo, are used.
    Gio::init();
    // More interfaces than GDBus's hash order would keep in place.
    std::string document = "<node><node name='/a/b'>";
    const std::vector<std::string> names = {"z.Last", "a.First", "m.Mid", "com.kovanta.Info1.Board",
                                            "com.kovanta.State2.Issues", "b.B", "y.Y", "c.C"};
    for (const std::string& name : names)
        document += "<interface name='" + name + "'><property name='P' type='u' access='read'/></interface>";
    // These nodes probe the child search: /a/b/c/d has no node for /a/b/c, yet c must be listed;
    // /a/b/e is a direct child; /a/bx shares the leading characters of /a/b but is not below it.
    document += "</node><node name='/a/b/c/d'><interface name='q.Q'/></node>"
                "<node name='/a/b/e'><interface name='q.Q'/></node><node name='/a/bx'><interface name='q.Q'/></node>"
                "</node>";
    const auto info = Gio::DBus::NodeInfo::create_for_xml(document);

    const std::string xml = dbus::introspectObject(info, "/a/b").raw();
    std::vector<std::string> found;
    const std::string marker = "<interface name=\"";
    // Collects the text between the marker and the next double quote, in order of appearance, and
    // resumes one character after each hit.
    for (std::size_t at = xml.find(marker); at != std::string::npos; at = xml.find(marker, at + 1)) {
        const std::size_t start = at + marker.size();
        found.push_back(xml.substr(start, xml.find('"', start) - start));
    }
    // The three standard interfaces must come first, in this order, ahead of the object's own.
    std::vector<std::string> expected = {"org.freedesktop.DBus.Properties", "org.freedesktop.DBus.Introspectable",
                                         "org.freedesktop.DBus.Peer"};
    expected.insert(expected.end(), names.begin(), names.end());
    EXPECT_EQ(found, expected);
    // Children are given as a single path segment relative to the object, sorted here as c then e,
    // and follow the interfaces right before the closing tag.
    EXPECT_NE(xml.find("  <node name=\"c\"/>\n  <node name=\"e\"/>\n</node>\n"), std::string::npos) << xml;
    EXPECT_EQ(xml.find("bx"), std::string::npos);
    // Parses as introspection data.
    EXPECT_NO_THROW(Gio::DBus::NodeInfo::create_for_xml(xml));
}

TEST(ObjectPath, FindsBoardAndConnectorIndices)
{
    // Paths count from 1 and indices from 0, so Connectors/2 gives 1, and board 0 wraps round to
    // 4294967295. With two PowerBoards parts the later one counts, giving 4 for board 5. A
    // connector counts only as the end of the path and directly after a numbered board, so a
    // trailing /Hmi leaves just the board.
    const struct {
        std::string path;
        bool hasBoard;
        unsigned board;
        bool hasConnector;
        unsigned connector;
    } cases[] = {
        {m2 + "/PowerBoards/1/Connectors/2", true, 0, true, 1},
        {m2 + "/PowerBoards", false, 0, false, 0},
        {m2, false, 0, false, 0},
        {m1 + "/PowerBoards/3/Hmi", true, 2, false, 0},
        {m1 + "/PowerBoards/12", true, 11, false, 0},
        {m2 + "/PowerBoards/0", true, 4294967295u, false, 0},
        {m2 + "/Connectors/1", false, 0, false, 0},
        {"/x/PowerBoards/2/y/PowerBoards/5/Connectors/7", true, 4, true, 6},
        {m2 + "/PowerBoards/2/Connectors/3/Hmi", true, 1, false, 0},
        {m2 + "/PowerBoards/x/Connectors/1", false, 0, false, 0},
        {m2 + "/PowerBoards/1/Connectors/", true, 0, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto indices = dbus::parseObjectPath(c.path);
        EXPECT_EQ(indices.hasPowerBoard, c.hasBoard);
        // Compared even when no board was found, so the index must then be 0.
        EXPECT_EQ(indices.powerBoardIndex, c.board);
        EXPECT_EQ(indices.hasConnector, c.hasConnector);
        // Without a connector the index is left unchecked; callers should look at hasConnector
        // first.
        if (c.hasConnector) {
            EXPECT_EQ(indices.connectorIndex, c.connector);
        }
    }
}

TEST(ObjectPath, RejectsNumbersBeyondInt)
{
    // 99999999999 is above the 32-bit int maximum of 2147483647 and must throw instead of being
    // cut down to some other board.
    EXPECT_THROW(dbus::parseObjectPath(m2 + "/PowerBoards/99999999999"), std::out_of_range);
    // Board 1 is valid here, so the exception has to come from the connector number.
    EXPECT_THROW(dbus::parseObjectPath(m2 + "/PowerBoards/1/Connectors/99999999999"), std::out_of_range);
}

}  // namespace

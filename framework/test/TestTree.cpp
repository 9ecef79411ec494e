#include "TestTree.hpp"

#include "framework/dbus/DBusErrors.hpp"

#include <giomm/error.h>
#include <stdexcept>

const char* const testBusName = "com.kovanta.frameworktest";

namespace {

class TestInterface : public framework::dbus::Interface {
public:
    TestInterface()
        : Interface("com.kovanta.Test1",
                    "<method name='Echo'>\n"
                    "   <arg type='s' name='text' direction='in'/>\n"
                    "   <arg type='s' name='text' direction='out'/>\n"
                    "</method>\n"
                    "<method name='Raise'>\n"
                    "   <arg type='s' name='kind' direction='in'/>\n"
                    "</method>\n"
                    "<method name='Declared'/>\n"
                    "<property name='Count' type='u' access='read'/>\n"
                    "<property name='Broken' type='s' access='read'/>\n"
                    "<property name='Missing' type='u' access='read'/>\n")
    {
    }

    Glib::VariantContainerBase onMethodCall(const Glib::ustring& sender, const Glib::ustring& path,
                                            const Glib::ustring& method,
                                            const Glib::VariantContainerBase& parameters) override
    {
        Glib::Variant<Glib::ustring> text;
        if (method == "Echo") {
            parameters.get_child(text, 0);
            return Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create(text.get()));
        }
        if (method == "Raise") {
            parameters.get_child(text, 0);
            raise(text.get());
        }
        return Interface::onMethodCall(sender, path, method, parameters);
    }

    Glib::VariantBase onGetProperty(const Glib::ustring& sender, const Glib::ustring& path,
                                    const Glib::ustring& property) override
    {
        if (property == "Count")
            return Glib::Variant<guint32>::create(7);
        if (property == "Broken")
            throw std::out_of_range("map::at");
        return Interface::onGetProperty(sender, path, property);
    }

private:
    [[noreturn]] static void raise(const Glib::ustring& kind)
    {
        if (kind == "object")
            throw framework::dbus::makeUnknownObjectError("/x");
        if (kind == "interface")
            throw framework::dbus::makeUnknownInterfaceError("com.kovanta.X");
        if (kind == "method")
            throw framework::dbus::makeUnknownMethodError("X");
        if (kind == "property")
            throw framework::dbus::makeUnknownPropertyError("X");
        if (kind == "argument")
            throw framework::dbus::makeInvalidArgumentError("kind");
        if (kind == "runtime")
            throw std::runtime_error("runtime text");
        if (kind == "glib")
            throw Gio::Error(Gio::Error::NOT_FOUND, "glib text");
        throw 42;
    }
};

class BoardInterface : public framework::dbus::Interface {
public:
    BoardInterface() : Interface("com.kovanta.Test1.Board", "<property name='Number' type='u' access='read'/>\n") {}
};

}  // namespace

framework::dbus::ObjectTree makeTestTree()
{
    framework::dbus::ObjectTree tree;
    tree.add(std::make_unique<TestInterface>());
    tree.add(std::make_unique<BoardInterface>());
    tree.attach("/com/kovanta/Test1", "com.kovanta.Test1");
    for (const char* board : {"/com/kovanta/Test1/PowerBoards/2", "/com/kovanta/Test1/PowerBoards/10"}) {
        tree.attach(board, "com.kovanta.Test1");
        tree.attach(board, "com.kovanta.Test1.Board");
    }
    return tree;
}

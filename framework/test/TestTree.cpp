/*
 * Serves D-Bus objects whose answers, failures and delays a test can choose through the arguments
 * it sends. One interface answers or throws at once; another takes each call with a pending reply,
 * waits for the delay, records the change and then answers. The interfaces belong to the tree and
 * are attached by name to several objects, so state kept in an interface is shared by its objects.
 * A flag outside the tree lets a signal handler end a stalled main loop.
 */
#include "TestTree.hpp"

#include "framework/Logger.hpp"
#include "framework/dbus/DBusErrors.hpp"

#include <giomm/error.h>
#include <glib.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

const char* const testBusName = "com.kovanta.frameworktest";

namespace {

// Set from a signal handler while the main loop polls it, hence atomic. Nothing sets it back:
// after one release, later stalls pass straight through.
std::atomic<bool> stallReleased{false};

// Whatever has no branch here goes on to the base class. Declared and Missing depend on that: they
// stand in the XML, but no code here answers them.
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
            // raise() does not return, so this branch cannot run on into the base class call
            // below.
            raise(text.get());
        }
        return Interface::onMethodCall(sender, path, method, parameters);
    }

    Glib::VariantBase onGetProperty(const Glib::ustring& sender, const Glib::ustring& path,
                                    const Glib::ustring& property) override
    {
        if (property == "Count")
            return Glib::Variant<guint32>::create(7);
        // A plain C++ exception and not a D-Bus error, so the code that calls this has to turn it
        // into an answer itself.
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
        // Reached by "other" and by any kind not listed above. An int is neither a std::exception
        // nor a Glib::Error, so only a catch-all handler takes it.
        throw 42;
    }
};

class BoardInterface : public framework::dbus::Interface {
public:
    BoardInterface() : Interface("com.kovanta.Test1.Board", "<property name='Number' type='u' access='read'/>\n") {}
};

// A state per object that callers set and clear, carried out in the order
// the calls came, each `delay_ms` after it came (as a peer whose changes wait
// for a back end), and answered then.
class LaneInterface : public framework::dbus::Interface {
public:
    explicit LaneInterface(unsigned delay_ms)
        : Interface("com.kovanta.Test1.Lane",
                    "<method name='Set'>\n"
                    "   <arg type='s' name='value' direction='in'/>\n"
                    "</method>\n"
                    "<method name='Clear'/>\n"
                    "<method name='Ask'>\n"
                    "   <arg type='s' name='text' direction='in'/>\n"
                    "   <arg type='s' name='text' direction='out'/>\n"
                    "</method>\n"
                    "<method name='Carried'>\n"
                    "   <arg type='a(sst)' name='history' direction='out'/>\n"
                    "</method>\n"),
          delay_ms_(delay_ms)
    {
    }

    // Carried is the one method not answered later, so the history can be read while changes still
    // wait for their delay.
    bool answersLater(const Glib::ustring& method) const override { return method != "Carried"; }

    Glib::VariantContainerBase onMethodCall(const Glib::ustring& sender, const Glib::ustring& path,
                                            const Glib::ustring& method,
                                            const Glib::VariantContainerBase& parameters) override
    {
        if (method != "Carried")
            return Interface::onMethodCall(sender, path, method, parameters);
        // The tuple is the reply's argument list and holds the whole array as its one member.
        // Before the first change the array is empty.
        return Glib::VariantContainerBase::create_tuple(
            Glib::Variant<std::vector<std::tuple<Glib::ustring, Glib::ustring, guint64>>>::create(carried_));
    }

    void onMethodCallLater(const Glib::ustring&, const Glib::ustring& path, const Glib::ustring& method,
                           const Glib::VariantContainerBase& parameters, framework::dbus::PendingReply reply) override
    {
        Glib::ustring text;
        // Clear has no argument to read, so its text stays "". In the history a Set of ""
        // therefore looks the same as a Clear.
        if (method != "Clear") {
            Glib::Variant<Glib::ustring> value;
            parameters.get_child(value, 0);
            text = value.get();
        }
        // rfind() from position 0 matches only a prefix: "unanswered 1" is caught, "still
        // unanswered" is not. Such an Ask ends here, while a Set goes on, since its change must
        // still be carried out.
        if (method == "Ask" && text.raw().rfind("unanswered", 0) == 0) {
            unanswered_.push_back(reply);  // kept without an answer while the daemon runs
            return;
        }
        if (text == "stall") {
            // A main loop that waits on something: GDBus's worker thread
            // goes on meanwhile.
            WALLBOX_LOG(6, "stalling the main loop until SIGUSR1");
            // Nothing else runs on this loop meanwhile, so changes already due wait as well. A
            // release that came first ends the wait before it begins.
            while (!stallReleased.load())
                g_usleep(1000);
        }
        // The parameters are references that may end with this call, while the timeout fires
        // later, so the work holds its own copies.
        auto work = std::make_unique<Work>(Work{this, path, method, text, reply});
        if (delay_ms_ == 0) {
            carryOut(*work);
            return;
        }
        // release() hands the work to GLib, whose destroy callback deletes it once the source is
        // removed. Delay and priority are the same for each call, which keeps them in the order
        // they came.
        g_timeout_add_full(G_PRIORITY_DEFAULT, delay_ms_, &LaneInterface::due, work.release(),
                           [](gpointer data) { delete static_cast<Work*>(data); });
    }

private:
    struct Work {
        // Not owned: the interface has to outlive the timeouts that still point to it.
        LaneInterface* self;
        Glib::ustring path;
        Glib::ustring method;
        Glib::ustring text;
        framework::dbus::PendingReply reply;
    };

    static gboolean due(gpointer data)
    {
        auto* work = static_cast<Work*>(data);
        work->self->carryOut(*work);
        // The timeout is for one call only; removing it also triggers the deletion of the work.
        return G_SOURCE_REMOVE;
    }

    void carryOut(const Work& work)
    {
        // An Ask changes nothing, so it leaves no entry in the history.
        if (work.method == "Ask") {
            work.reply.returnValue(
                Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create(work.text)));
            return;
        }
        // The moment on the monotonic clock, which the tests compare with
        // the moments their callers were answered.
        carried_.emplace_back(work.path, work.text, static_cast<guint64>(g_get_monotonic_time()));
        if (work.text.raw().rfind("unanswered", 0) == 0) {
            unanswered_.push_back(work.reply);  // carried out, never answered
            return;
        }
        // Set and Clear have no out argument, so the reply is empty. It follows the history entry:
        // a caller that has its answer finds its change in Carried.
        work.reply.returnValue(Glib::VariantContainerBase());
    }

    unsigned delay_ms_;
    std::vector<std::tuple<Glib::ustring, Glib::ustring, guint64>> carried_;  // (object, value or "", microseconds)
    // Holds the Asks dropped on arrival and the Sets carried out without an answer; nothing is
    // taken out again.
    std::vector<framework::dbus::PendingReply> unanswered_;
};

}  // namespace

void releaseStall()
{
    stallReleased.store(true);
}

framework::dbus::ObjectTree makeTestTree(unsigned delay_ms)
{
    framework::dbus::ObjectTree tree;
    tree.add(std::make_unique<TestInterface>());
    tree.add(std::make_unique<BoardInterface>());
    // One instance serves all three objects, so they share one history, in which the object path
    // tells them apart.
    tree.add(std::make_unique<LaneInterface>(delay_ms));
    tree.attach("/com/kovanta/Test1", "com.kovanta.Test1");
    tree.attach("/com/kovanta/Test1", "com.kovanta.Test1.Lane");
    for (const char* board : {"/com/kovanta/Test1/PowerBoards/2", "/com/kovanta/Test1/PowerBoards/10"}) {
        tree.attach(board, "com.kovanta.Test1");
        tree.attach(board, "com.kovanta.Test1.Board");
        tree.attach(board, "com.kovanta.Test1.Lane");
    }
    return tree;
}

/*
 * Plays a D-Bus service for tests: it exports objects from introspection XML, answers their method
 * calls through handlers set by the test, keeps their property values and records the calls it
 * gets. One thread runs a main loop of its own; the connection is made, objects are registered and
 * calls are answered there, and runInService() brings other work to it. Calls enter at
 * onMethodCall(), which sends property access to answerProperties() and the rest to a handler.
 * Handlers, property values, recorded calls and held reads are shared with the test's threads
 * under mutex_, while registrations_ is touched on the service thread alone.
 */
#include "FakeService.hpp"

#include "DBusCall.hpp"
#include "Deadline.hpp"

#include "framework/LoopHandOff.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <giomm/dbuserror.h>
#include <giomm/dbusmethodinvocation.h>
#include <giomm/init.h>
#include <stdexcept>

namespace testtools {

namespace {

using StringMap = std::map<Glib::ustring, Glib::VariantBase>;

const char* const propertiesInterface = "org.freedesktop.DBus.Properties";

// Rethrows the exception to find its type, so `error` must not be null. The text ends up in D-Bus
// error replies and in the message of runAfter().
std::string describe(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const Glib::Error& e) {
        return e.what();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

FakeService::FakeService(const std::string& address, std::string busName)
    : busName_(std::move(busName)),
      context_(Glib::MainContext::create()),
      loop_(Glib::MainLoop::create(context_))
{
    Gio::init();
    vtable_ = std::make_unique<Gio::DBus::InterfaceVTable>(sigc::mem_fun(*this, &FakeService::onMethodCall));
    // Without property functions GDBus hands Get, GetAll and Set (checked
    // against the introspection) to onMethodCall, which reads a value and
    // sends its reply under the lock that a change of the value takes: a
    // reply with an older value never follows the PropertiesChanged of a
    // newer one, as a real peer's single thread keeps them in order.
    vtable_->gobj()->get_property = nullptr;
    vtable_->gobj()->set_property = nullptr;
    // GDBus dispatches the calls of an object to the context that was the thread's default when
    // the object was registered. Pushing context_ here is what makes every registration done
    // through runInService() answer on this thread.
    thread_ = std::thread([this] {
        g_main_context_push_thread_default(context_->gobj());
        loop_->run();
        g_main_context_pop_thread_default(context_->gobj());
    });
    try {
        runInService([this, &address] {
            connection_ = Gio::DBus::Connection::create_for_address_sync(
                address, Gio::DBus::CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             Gio::DBus::CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        });
    } catch (...) {
        // The destructor does not run when a constructor throws, and destroying a thread that is
        // still joinable ends the process, so the thread is ended here. The failed work ran inside
        // the loop, so the loop has begun and quit() cannot come too early.
        loop_->quit();
        thread_.join();
        throw;
    }
}

FakeService::~FakeService()
{
    // Cleanup goes through the loop before quit(), since the objects were registered on that
    // thread and held reads still need the connection for their answers.
    try {
        runInService([this] {
            releaseReads();  // an invocation is given back by its answer
            for (auto& [path, ids] : registrations_) {
                for (guint id : ids)
                    connection_->unregister_object(id);
            }
            registrations_.clear();
            connection_->close_sync();
        });
    } catch (...) {
        // The connection may already be closed (bus stopped first).
    }
    loop_->quit();
    thread_.join();
    // Dropped only after the join, when no handler can be using the connection any more.
    connection_.reset();
}

// Runs `work` on the service thread and returns when it is done, so `work` may refer to the
// caller's locals. Do not call it with mutex_ held: the service thread may be waiting for that
// mutex and would never reach the work.
void FakeService::runInService(const std::function<void()>& work)
{
    // A handler already runs on the service thread; queueing the work and waiting for it there
    // would block the very loop that has to run it.
    if (std::this_thread::get_id() == thread_.get_id()) {
        work();
        return;
    }
    // Shared between this frame and the queued function, so the promise lives until both have
    // finished with it.
    auto promise = std::make_shared<std::promise<void>>();
    auto done = promise->get_future();
    GSource* source = g_idle_source_new();
    framework::attachOnce(source, context_->gobj(), [work, promise] {
        try {
            work();
            promise->set_value();
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    g_source_unref(source);
    // A deadline against a stuck thread, with the build's margin: a
    // sanitizer build on a busy machine may keep the thread from its loop
    // for a while.
    const auto deadline = scaled(std::chrono::seconds(5));
    if (done.wait_for(deadline) != std::future_status::ready) {
        // The work refers to the caller's frame; going on would let it run
        // on a dead frame later. A stuck fake is a broken test: stop here.
        std::fprintf(stderr, "FakeService(%s): service thread did not answer within %lld ms\n", busName_.c_str(),
                     static_cast<long long>(deadline.count()));
        std::abort();
    }
    // Rethrows in the caller what the work threw, e.g. a failed connection in the constructor.
    done.get();
}

// Exports each interface of the XML at `path`. Further calls for the same path with other
// interfaces add to its registrations, and unserve() takes them all back together.
void FakeService::serve(const std::string& path, const std::string& introspectionXml)
{
    auto node = Gio::DBus::NodeInfo::create_for_xml(introspectionXml);
    std::map<std::string, std::vector<std::string>> readable;  // interface -> its readable properties
    GDBusInterfaceInfo** interfaces = node->gobj()->interfaces;
    for (size_t i = 0; interfaces && interfaces[i]; ++i) {
        auto& names = readable[interfaces[i]->name];
        for (GDBusPropertyInfo** property = interfaces[i]->properties; property && *property; ++property) {
            // GetAll may only list what a client can read: with a readable A and a write-only B,
            // the list holds A alone.
            if ((*property)->flags & G_DBUS_PROPERTY_INFO_FLAGS_READABLE)
                names.emplace_back((*property)->name);
        }
    }
    {
        // Stored before the objects are registered, because a GetAll may come in as soon as they
        // are.
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [interface, names] : readable)
            readable_[{path, interface}] = std::move(names);
    }
    runInService([&] {
        for (size_t i = 0; interfaces && interfaces[i]; ++i) {
            guint id = connection_->register_object(path, Glib::wrap(interfaces[i], true), *vtable_);
            registrations_[path].push_back(id);
        }
    });
    // Marked as served only once registered, so setProperty() emits no signal for an object that
    // is not on the bus yet.
    std::lock_guard<std::mutex> lock(mutex_);
    served_.insert(path);
}

// Takes the objects of `path` off the bus. Property values and handlers stay, so a later serve()
// of the path finds them again. For a path that was never served, the lookup makes an empty list
// that is erased again, and nothing else happens.
void FakeService::unserve(const std::string& path)
{
    runInService([&] {
        for (guint id : registrations_[path])
            connection_->unregister_object(id);
        registrations_.erase(path);
    });
    std::lock_guard<std::mutex> lock(mutex_);
    served_.erase(path);
    for (auto it = readable_.begin(); it != readable_.end();)
        it = it->first.first == path ? readable_.erase(it) : std::next(it);
}

FakeService::PendingReply::PendingReply(Glib::RefPtr<Gio::DBus::MethodInvocation> invocation)
    : invocation_(std::move(invocation))
{
}

FakeService::PendingReply::~PendingReply()
{
    // The library hands each handler one reference of the invocation, which
    // an answer gives back; an unanswered call gives it back here.
    if (invocation_)
        g_object_unref(invocation_->gobj());
}

// Moving the reference out leaves invocation_ empty, so just the first answer gets the invocation;
// later ones find nothing and do nothing. The lock ends here, before the reply is sent.
Glib::RefPtr<Gio::DBus::MethodInvocation> FakeService::PendingReply::take()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(invocation_);
}

void FakeService::PendingReply::returnValue(const Glib::VariantContainerBase& values)
{
    if (auto invocation = take())
        invocation->return_value(values);
}

void FakeService::PendingReply::returnError(const std::string& errorName, const std::string& message)
{
    if (auto invocation = take())
        invocation->return_dbus_error(errorName, message);
}

void FakeService::PendingReply::returnError(const Gio::DBus::Error& error)
{
    if (auto invocation = take())
        invocation->return_error(error);
}

bool FakeService::PendingReply::answered() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return !invocation_;
}

// The latest registration for a key wins: each of onMethod() and onMethodDeferred() erases the
// other kind, so a key never has both. An empty `path` stands for every path.
void FakeService::onMethodDeferred(const std::string& path, const std::string& interface,
                                   const std::string& method, DeferredHandler handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_.erase({path, interface, method});
    deferredHandlers_[{path, interface, method}] = std::move(handler);
}

void FakeService::runAfter(std::chrono::milliseconds delay, std::function<void()> work)
{
    // A negative delay would wrap in the unsigned type: -1 ms would become 4294967295 ms, about 49
    // days. It counts as 0 instead.
    GSource* source = g_timeout_source_new(static_cast<guint>(std::max<std::chrono::milliseconds::rep>(0, delay.count())));
    framework::attachOnce(source, context_->gobj(), [this, work = std::move(work)] {
        // Nobody waits for this work, so an exception has no caller to go to and must not pass
        // through GLib's C code; it is printed instead.
        try {
            work();
        } catch (...) {
            std::fprintf(stderr, "FakeService(%s): delayed work failed: %s\n", busName_.c_str(),
                         describe(std::current_exception()).c_str());
        }
    });
    g_source_unref(source);
}

void FakeService::onMethod(const std::string& path, const std::string& interface, const std::string& method,
                           MethodHandler handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    deferredHandlers_.erase({path, interface, method});
    handlers_[{path, interface, method}] = std::move(handler);
}

// Stores the value first and signals afterwards, so a client that reads on seeing the signal gets
// the new value. For a path that is not served, the value is just kept.
void FakeService::setProperty(const std::string& path, const std::string& interface, const std::string& name,
                              const Glib::VariantBase& value, bool emitChanged)
{
    bool served = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        properties_[{path, interface, name}] = value;
        served = served_.count(path) > 0;
    }
    // Outside the lock, since emitting waits for an answer from the bus and would hold up every
    // read and call meanwhile.
    if (emitChanged && served)
        emitPropertiesChanged(path, interface, name, value);
}

// Sends no signal. From then on Get fails with UNKNOWN_PROPERTY and GetAll leaves the property
// out.
void FakeService::clearProperty(const std::string& path, const std::string& interface, const std::string& name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    properties_.erase({path, interface, name});
}

Glib::VariantBase FakeService::property(const std::string& path, const std::string& interface,
                                        const std::string& name) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = properties_.find({path, interface, name});
    return it == properties_.end() ? Glib::VariantBase() : it->second;
}

void FakeService::emitPropertiesChanged(const std::string& path, const std::string& interface,
                                        const std::string& name, const Glib::VariantBase& value)
{
    StringMap changed{{name, value}};
    // The signal carries the interface, the changed values and the list of names invalidated
    // without a value, which is always empty here.
    auto parameters = Glib::VariantContainerBase::create_tuple(
        {Glib::Variant<Glib::ustring>::create(interface), Glib::Variant<StringMap>::create(changed),
         Glib::Variant<std::vector<Glib::ustring>>::create({})});
    emitSignal(path, "org.freedesktop.DBus.Properties", "PropertiesChanged", parameters);
}

// Returns once the bus has routed the signal, thanks to pingBus(), so what a test does next comes
// after it.
void FakeService::emitSignal(const std::string& path, const std::string& interface, const std::string& member,
                             const Glib::VariantContainerBase& parameters, const std::string& destination)
{
    connection_->emit_signal(path, interface, member, destination, parameters);
    pingBus();
}

void FakeService::pingBus() const
{
    // The bus handles one connection's messages in order: once it answers,
    // everything sent before has been routed.
    connection_->call_sync("/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                           Glib::VariantContainerBase(), "org.freedesktop.DBus", scaledCallTimeout(5000));
}

void FakeService::ownName()
{
    constexpr guint32 doNotQueue = 4;
    constexpr guint32 primaryOwner = 1;
    constexpr guint32 alreadyOwner = 4;
    auto reply = connection_->call_sync(
        "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        Glib::VariantContainerBase::create_tuple(
            {Glib::Variant<Glib::ustring>::create(busName_), Glib::Variant<guint32>::create(doNotQueue)}),
        "org.freedesktop.DBus", scaledCallTimeout(5000));
    Glib::Variant<guint32> result;
    reply.get_child(result, 0);
    // A repeated ownName() gets reply 4 and passes. When another connection holds the name, the
    // bus replies 3, since queueing was declined, and this throws.
    if (result.get() != primaryOwner && result.get() != alreadyOwner)
        throw std::runtime_error("FakeService: bus name " + busName_ + " not granted (reply " +
                                 std::to_string(result.get()) + ")");
}

// Only the name goes: the connection and its objects stay, still reachable under uniqueName().
// ownName() can take the name again.
void FakeService::releaseName()
{
    connection_->call_sync("/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                           Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create(busName_)),
                           "org.freedesktop.DBus", scaledCallTimeout(5000));
}

std::string FakeService::uniqueName() const
{
    return connection_->get_unique_name();
}

std::vector<FakeService::Call> FakeService::calls() const
{
    // Returns a copy, as the service thread may add calls at any time.
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

bool FakeService::waitForCall(const std::string& method, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Looks through all recorded calls, so one that came before the wait counts too. Only the
    // method's name is compared, not its path or interface.
    return callArrived_.wait_for(lock, scaled(timeout), [&] {
        for (const auto& call : calls_) {
            if (call.method == method)
                return true;
        }
        return false;
    });
}

void FakeService::onMethodCall(const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring& sender,
                               const Glib::ustring& path, const Glib::ustring& interface,
                               const Glib::ustring& method, const Glib::VariantContainerBase& parameters,
                               const Glib::RefPtr<Gio::DBus::MethodInvocation>& invocation)
{
    // Property access is answered before anything is recorded, so Get, GetAll and Set never show
    // up in calls() or waitForCall().
    if (interface == propertiesInterface) {
        answerProperties(path, method, parameters, invocation);
        return;
    }
    Call call{sender, path, interface, method, parameters};
    MethodHandler handler;
    DeferredHandler deferred;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before the handler runs: waitForCall() may return while the handler is still at
        // work, and a call without a handler is recorded as well.
        calls_.push_back(call);
        // A handler for the exact path wins over one for every path.
        for (const std::string& key : {std::string(call.path), std::string()}) {
            // With handlers for "/a" and for every path, a call on "/a" takes the first and one on
            // "/b" the second. The handler is copied, so it runs without the lock and may itself
            // call setProperty() or onMethod().
            auto it = handlers_.find({key, call.interface, call.method});
            auto deferredIt = deferredHandlers_.find({key, call.interface, call.method});
            if (it != handlers_.end())
                handler = it->second;
            else if (deferredIt != deferredHandlers_.end())
                deferred = deferredIt->second;
            // An empty function stored for the exact path does not end the search; the one for
            // every path is then tried.
            if (handler || deferred)
                break;
        }
    }
    callArrived_.notify_all();
    if (deferred) {
        // The handler may keep the shared reply and answer after it has returned. If it throws
        // after answering, the error below finds the invocation taken and is dropped.
        auto reply = std::make_shared<PendingReply>(invocation);
        try {
            deferred(call, reply);
        } catch (const Gio::DBus::Error& e) {
            reply->returnError(e);
        } catch (...) {
            reply->returnError(Gio::DBus::Error(Gio::DBus::Error::FAILED, describe(std::current_exception())));
        }
        return;
    }
    try {
        if (!handler)
            throw Gio::DBus::Error(Gio::DBus::Error::UNKNOWN_METHOD,
                                   "No handler for " + call.interface + "." + call.method);
        // The handler finishes before return_value() is called, so one that throws has sent
        // nothing yet and the error is the call's only answer.
        invocation->return_value(handler(call));
    } catch (const Gio::DBus::Error& e) {
        invocation->return_error(e);
    } catch (...) {
        invocation->return_error(Gio::DBus::Error(Gio::DBus::Error::FAILED, describe(std::current_exception())));
    }
}

void FakeService::answerProperties(const Glib::ustring& path, const Glib::ustring& method,
                                   const Glib::VariantContainerBase& parameters,
                                   const Glib::RefPtr<Gio::DBus::MethodInvocation>& invocation)
{
    try {
        Glib::Variant<Glib::ustring> interface;
        parameters.get_child(interface, 0);
        if (method == "Get") {
            Glib::Variant<Glib::ustring> name;
            parameters.get_child(name, 1);
            // The reply goes out under the lock: see the constructor.
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = properties_.find({path, interface.get(), name.get()});
            // A property never set, cleared, or set to an empty VariantBase is an error for Get,
            // while GetAll just skips it.
            if (it == properties_.end() || !it->second)
                throw Gio::DBus::Error(Gio::DBus::Error::UNKNOWN_PROPERTY, "Property " + name.get() + " has no value");
            answerRead(invocation, Glib::VariantContainerBase::create_tuple(
                                       Glib::Variant<Glib::VariantBase>::create(it->second)));
        } else if (method == "GetAll") {
            std::lock_guard<std::mutex> lock(mutex_);
            StringMap values;
            auto names = readable_.find({path, interface.get()});
            if (names != readable_.end()) {
                // Goes by the declared names, not by the stored values: with A and B declared
                // readable and only A and an undeclared C set, the reply holds A alone.
                for (const std::string& name : names->second) {
                    auto it = properties_.find({path, interface.get(), name});
                    if (it != properties_.end() && it->second)
                        values[name] = it->second;
                }
            }
            answerRead(invocation, Glib::VariantContainerBase::create_tuple(Glib::Variant<StringMap>::create(values)));
        } else if (method == "Set") {
            Glib::Variant<Glib::ustring> name;
            Glib::Variant<Glib::VariantBase> boxed;
            parameters.get_child(name, 1);
            parameters.get_child(boxed, 2);
            const Glib::VariantBase value = boxed.get();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Called with mutex_ held, so the function must not call back into methods that
                // take it. What it returns is thrown and becomes the reply; the old value stays
                // and no signal goes out.
                if (writeRefusal_)
                    throw writeRefusal_(name.get());
                properties_[{path, interface.get(), name.get()}] = value;
            }
            // Emitted before the reply, and waits for the bus, so the writer sees
            // PropertiesChanged ahead of the answer to its Set.
            emitPropertiesChanged(path, interface.get(), name.get(), value);
            invocation->return_value(Glib::VariantContainerBase());
        } else {
            throw Gio::DBus::Error(Gio::DBus::Error::UNKNOWN_METHOD, "No method " + method + " of " + propertiesInterface);
        }
    } catch (const Gio::DBus::Error& e) {
        invocation->return_error(e);
    } catch (...) {
        invocation->return_error(Gio::DBus::Error(Gio::DBus::Error::FAILED, describe(std::current_exception())));
    }
}

// Sends the reply or keeps it while reads are held. A kept reply has the value from when it was
// read: if 1 was read and setProperty() then stores 2, releaseReads() still delivers 1.
void FakeService::answerRead(const Glib::RefPtr<Gio::DBus::MethodInvocation>& invocation,
                             const Glib::VariantContainerBase& reply)
{
    // Under mutex_ (see the constructor).
    if (holdingReads_)
        heldReads_.emplace_back(invocation, reply);
    else
        invocation->return_value(reply);
}

void FakeService::holdReads()
{
    std::lock_guard<std::mutex> lock(mutex_);
    holdingReads_ = true;
}

void FakeService::releaseReads()
{
    // The flag and the queue change under one lock, so a read coming in meanwhile is answered
    // after the held ones, which go out in the order they came.
    std::lock_guard<std::mutex> lock(mutex_);
    holdingReads_ = false;
    for (auto& [invocation, reply] : heldReads_)
        invocation->return_value(reply);
    heldReads_.clear();
}

// Lets a test see that a client's read has arrived and is being held before it goes on.
std::size_t FakeService::heldReads() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return heldReads_.size();
}

// Affects Set from the bus only; setProperty() still works. While a function is set, each Set is
// refused, and an empty one allows writes again.
void FakeService::refuseWrites(WriteRefusal refusal)
{
    std::lock_guard<std::mutex> lock(mutex_);
    writeRefusal_ = std::move(refusal);
}

}  // namespace testtools

/*
 * Drives the fake PKCS#11 module from a test by looking up control functions by name in the loaded
 * library and calling them through pointers. The constructor opens the library and clears its
 * state; the members that drive it then go through symbol(), which throws when a name is missing.
 * The fake's state lives in the library and not in this object, so a second FakeModule in the same
 * process works on, and resets, the same slots and counts.
 */
#include "FakeModule.hpp"

#include <dlfcn.h>
#include <stdexcept>
#include <vector>

namespace securestore_test {

// RTLD_LOCAL keeps the module's names out of the lookup for other libraries; dlsym() with this
// handle still finds them.
FakeModule::FakeModule() : library_(::dlopen(SECURESTORE_FAKE_MODULE, RTLD_NOW | RTLD_LOCAL))
{
    if (library_ == nullptr)
        throw std::runtime_error(std::string("cannot load the fake module: ") + ::dlerror());
    // If the library was already loaded, dlopen() returns the existing instance with whatever
    // state it has, so loading alone does not give a test a fresh start.
    reset();
}

void FakeModule::reset()
{
    // The function is named only inside decltype, which is not evaluated, so the test needs no
    // link-time dependency on the module.
    symbol<decltype(&fake_reset)>("fake_reset")();
}

// Drops only the reference taken by the constructor; the library stays loaded while other code in
// the process still holds it open.
FakeModule::~FakeModule()
{
    ::dlclose(library_);
}

std::string FakeModule::path()
{
    return SECURESTORE_FAKE_MODULE;
}

template <typename F>
F FakeModule::symbol(const char* name) const
{
    void* address = ::dlsym(library_, name);
    if (address == nullptr)
        throw std::runtime_error(std::string("the fake module lacks ") + name);
    return reinterpret_cast<F>(address);
}

void FakeModule::addSlot(unsigned long id, bool hasToken, const std::string& label, const std::string& pin)
{
    symbol<decltype(&fake_add_slot)>("fake_add_slot")(id, hasToken ? 1 : 0, label.c_str(), pin.c_str());
}

unsigned long FakeModule::addObject(unsigned long slot, const std::string& application, const std::string& label,
                                    const std::string& value)
{
    // The value goes with its length and may contain zero bytes; application and label go as C
    // strings and end at the first one.
    return symbol<decltype(&fake_add_object)>("fake_add_object")(slot, application.c_str(), label.c_str(),
                                                                 value.data(), value.size());
}

void FakeModule::setAttribute(unsigned long object, unsigned long type, const std::string& bytes)
{
    symbol<decltype(&fake_set_attribute)>("fake_set_attribute")(
        object, type, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

void FakeModule::fail(const std::string& function, unsigned long rv)
{
    symbol<decltype(&fake_fail)>("fake_fail")(function.c_str(), rv);
}

void FakeModule::failOnce(const std::string& function, unsigned long rv)
{
    symbol<decltype(&fake_fail_once)>("fake_fail_once")(function.c_str(), rv);
}

unsigned long FakeModule::valueReads() const { return symbol<decltype(&fake_value_reads)>("fake_value_reads")(); }
unsigned long FakeModule::initializeCount() const
{
    return symbol<decltype(&fake_initialize_count)>("fake_initialize_count")();
}
unsigned long FakeModule::initializeFlags() const
{
    return symbol<decltype(&fake_initialize_flags)>("fake_initialize_flags")();
}
unsigned long FakeModule::objectCount(unsigned long slot) const
{
    return symbol<decltype(&fake_object_count)>("fake_object_count")(slot);
}
unsigned long FakeModule::openSessions() const
{
    return symbol<decltype(&fake_open_sessions)>("fake_open_sessions")();
}
bool FakeModule::initialized() const { return symbol<decltype(&fake_initialized)>("fake_initialized")() != 0; }
bool FakeModule::loggedIn() const { return symbol<decltype(&fake_logged_in)>("fake_logged_in")() != 0; }

std::string FakeModule::objectValue(unsigned long slot, const std::string& label, unsigned long index) const
{
    std::vector<char> buffer(4096);
    const long length =
        symbol<decltype(&fake_object_value)>("fake_object_value")(slot, label.c_str(), index, buffer.data(),
                                                                  buffer.size());
    if (length < 0)
        return "<none>";
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

}  // namespace securestore_test

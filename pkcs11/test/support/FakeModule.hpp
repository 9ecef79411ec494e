#pragma once

// The fake PKCS#11 module's controls, loaded into the test's process.

#include "FakeModuleControl.h"

#include <string>

namespace securestore_test {

// Loads libfakepkcs11.so (the same instance the code under test dlopens)
// and resets its state; the members forward to FakeModuleControl.h. The
// module stays loaded while this object lives.
class FakeModule {
public:
    FakeModule();
    ~FakeModule();
    FakeModule(const FakeModule&) = delete;
    FakeModule& operator=(const FakeModule&) = delete;

    static std::string path();

    // Forgets every slot, object, failure and count.
    void reset();

    void addSlot(unsigned long id, bool hasToken, const std::string& label, const std::string& pin = "1234");
    unsigned long addObject(unsigned long slot, const std::string& application, const std::string& label,
                            const std::string& value);
    void setAttribute(unsigned long object, unsigned long type, const std::string& bytes);
    void fail(const std::string& function, unsigned long rv);
    void failOnce(const std::string& function, unsigned long rv);
    unsigned long valueReads() const;
    unsigned long initializeCount() const;
    unsigned long initializeFlags() const;
    unsigned long objectCount(unsigned long slot) const;
    unsigned long openSessions() const;
    bool initialized() const;
    bool loggedIn() const;
    // The value of the `index`th object labelled `label`; "<none>" when absent.
    std::string objectValue(unsigned long slot, const std::string& label, unsigned long index = 0) const;

private:
    template <typename F>
    F symbol(const char* name) const;

    void* library_ = nullptr;
};

}  // namespace securestore_test

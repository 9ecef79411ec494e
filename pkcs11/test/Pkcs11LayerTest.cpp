#include "FakeModule.hpp"
#include "SoftHsmToken.hpp"
#include "TempDirectory.hpp"

#include "Pkcs11/AttributeTemplate.hpp"
#include "Pkcs11/Error.hpp"
#include "Pkcs11/Module.hpp"
#include "Pkcs11/ReturnValue.hpp"
#include "Pkcs11/Session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <dlfcn.h>
#include <filesystem>
#include <thread>

using securestore_test::FakeModule;
using securestore_test::SoftHsmToken;

namespace {

CK_RV returnValueOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const Pkcs11::Error& error) {
        return error.returnValue();
    }
    return CKR_OK;
}

}  // namespace

TEST(Pkcs11ReturnValue, NamesStandardValuesAndNumbersTheRest)
{
    const struct {
        CK_RV value;
        const char* name;
    } cases[] = {
        {CKR_OK, "CKR_OK"},
        {0xA0, "CKR_PIN_INCORRECT"},
        {0x82, "CKR_OBJECT_HANDLE_INVALID"},
        {0xE0, "CKR_TOKEN_NOT_PRESENT"},
        {0x200, "CKR_FUNCTION_REJECTED"},
        {0x80000000UL, "CKR_VENDOR_DEFINED"},
        {0x1234, "4660"},
        {4, "4"},
        {0x80000001UL, "2147483649"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Pkcs11::returnValueName(c.value), c.name);
    }
}

TEST(Pkcs11Error, CarriesTheReturnValueAndNamesIt)
{
    const Pkcs11::Error error("C_Login", CKR_PIN_INCORRECT);
    EXPECT_EQ(error.returnValue(), CKR_PIN_INCORRECT);
    EXPECT_STREQ(error.what(), "C_Login: CKR_PIN_INCORRECT");
}

TEST(Pkcs11Module, InitialisesWithOsLockingAndFinalisesWhenDestroyed)
{
    FakeModule fake;
    {
        const Pkcs11::Module module(FakeModule::path());
        EXPECT_TRUE(fake.initialized());
        EXPECT_EQ(fake.initializeFlags(), CKF_OS_LOCKING_OK);
    }
    EXPECT_FALSE(fake.initialized());
}

TEST(Pkcs11Module, ThatCannotBeLoadedIsNoPkcs11Error)
{
    EXPECT_THROW(Pkcs11::Module("/nonexistent/libnothing.so"), Pkcs11::ModuleLoadError);
}

TEST(Pkcs11Module, TrimsOnlyTrailingSpacesOfATokenLabel)
{
    const struct {
        const char* field;  // 32 bytes as the token reports them
        const char* label;
    } cases[] = {
        {"zelk3                           ", "zelk3"},
        {"zel k3\t                         ", "zel k3\t"},
        {"                                ", ""},
        {"abcdefghijklmnopqrstuvwxyz012345", "abcdefghijklmnopqrstuvwxyz012345"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CK_TOKEN_INFO info{};
        std::memcpy(info.label, c.field, sizeof(info.label));
        EXPECT_EQ(Pkcs11::Module::tokenLabel(info), c.label);
    }
    CK_TOKEN_INFO withNul{};
    std::memcpy(withNul.label, "ab\0cd                           ", sizeof(withNul.label));
    EXPECT_EQ(Pkcs11::Module::tokenLabel(withNul), "ab");
}

TEST(Pkcs11Session, FindsAtMostOneHundredObjects)
{
    FakeModule fake;
    fake.addSlot(1, true, "zelk3");
    for (int i = 0; i < 150; ++i)
        fake.addObject(1, "app", "same", "v");
    const Pkcs11::Module module(FakeModule::path());
    Pkcs11::Session session(module, 1, false);
    Pkcs11::AttributeTemplate search;
    search.addBytes(CKA_LABEL, "same");
    EXPECT_EQ(session.findObjects(search).size(), Pkcs11::Session::maxFoundObjects);
    // The search was ended: a new one may start.
    EXPECT_EQ(session.findObjects(search).size(), Pkcs11::Session::maxFoundObjects);
}

TEST(Pkcs11Session, EndsASearchThatFailed)
{
    FakeModule fake;
    fake.addSlot(1, true, "zelk3");
    const Pkcs11::Module module(FakeModule::path());
    Pkcs11::Session session(module, 1, false);
    Pkcs11::AttributeTemplate search;
    search.addBytes(CKA_LABEL, "x");
    fake.fail("C_FindObjects", CKR_DEVICE_ERROR);
    EXPECT_EQ(returnValueOf([&] { session.findObjects(search); }), CKR_DEVICE_ERROR);
    fake.fail("C_FindObjects", CKR_OK);
    EXPECT_NO_THROW(session.findObjects(search));
}

TEST(Pkcs11Session, ReportsAMissingAttributeAsAnError)
{
    FakeModule fake;
    fake.addSlot(1, true, "zelk3");
    const auto object = fake.addObject(1, "app", "label", "value");
    const Pkcs11::Module module(FakeModule::path());
    Pkcs11::Session session(module, 1, false);
    EXPECT_EQ(returnValueOf([&] { session.attribute(object, CKA_MODULUS); }), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(session.attribute(object, CKA_VALUE), Pkcs11::SecureBytes({'v', 'a', 'l', 'u', 'e'}));
}

TEST(Pkcs11Session, GeneratesAKeyPairAndSignsWithItOnSoftHsm)
{
    SoftHsmToken token;
    const Pkcs11::Module module(SoftHsmToken::modulePath());
    Pkcs11::Session session(module, module.findSlotByTokenLabel("zelk3"), true);
    const std::string pin = SoftHsmToken::userPin;
    session.login(CKU_USER, Pkcs11::SecureBytes(pin.begin(), pin.end()));

    // DER of the OID of secp256r1 (prime256v1).
    const std::string p256("\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07", 10);
    Pkcs11::AttributeTemplate publicKey;
    publicKey.addBool(CKA_TOKEN, true).addBytes(CKA_EC_PARAMS, p256).addBool(CKA_VERIFY, true).addBytes(CKA_LABEL, "k");
    Pkcs11::AttributeTemplate privateKey;
    privateKey.addBool(CKA_TOKEN, true)
        .addBool(CKA_PRIVATE, true)
        .addBool(CKA_SENSITIVE, true)
        .addBool(CKA_SIGN, true)
        .addBytes(CKA_LABEL, "k");
    const CK_MECHANISM generate{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    const auto pair = session.generateKeyPair(generate, publicKey, privateKey);
    EXPECT_EQ(session.attribute(pair.privateKey, CKA_SENSITIVE), Pkcs11::SecureBytes{1});

    const CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
    const std::vector<unsigned char> hash(32, 0x5a);
    EXPECT_EQ(session.sign(ecdsa, pair.privateKey, hash).size(), 64U);  // r and s of 32 bytes each
    session.logout();
}

namespace {

// Other code of the process that loads the same library and drives it
// through its own function list, beside the Modules under test. Keeping the
// library loaded also lets the test see whether it is still initialised
// after the last Module went.
class OutsideUser {
public:
    explicit OutsideUser(const std::string& path) : library_(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
    {
        if (library_ == nullptr)
            throw std::runtime_error("cannot load " + path);
        const auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(library_, "C_GetFunctionList"));
        if (get == nullptr || get(&functions_) != CKR_OK)
            throw std::runtime_error("no function list in " + path);
    }
    ~OutsideUser() { ::dlclose(library_); }
    OutsideUser(const OutsideUser&) = delete;
    OutsideUser& operator=(const OutsideUser&) = delete;

    CK_RV initialize()
    {
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        return functions_->C_Initialize(&args);
    }
    CK_RV finalize() { return functions_->C_Finalize(nullptr); }
    // CKR_CRYPTOKI_NOT_INITIALIZED once the library was finalised.
    CK_RV listSlots()
    {
        CK_ULONG count = 0;
        return functions_->C_GetSlotList(CK_FALSE, nullptr, &count);
    }

private:
    void* library_;
    CK_FUNCTION_LIST* functions_ = nullptr;
};

enum class Library { Fake, SoftHsm };

// A token "zelk3" holding the data object "ocpp"/"password" = "pw-4711",
// behind the fake module or SoftHSM.
class Pkcs11ModuleSharing : public ::testing::TestWithParam<Library> {
protected:
    Pkcs11ModuleSharing()
    {
        if (GetParam() == Library::Fake) {
            fake_ = std::make_unique<FakeModule>();
            fake_->addSlot(3, true, "zelk3", SoftHsmToken::userPin);
            fake_->addObject(3, "ocpp", "password", "pw-4711");
        } else {
            token_ = std::make_unique<SoftHsmToken>();
            token_->writeDataObject("ocpp", "password", "pw-4711");
        }
    }

    std::string path() const { return fake_ ? FakeModule::path() : SoftHsmToken::modulePath(); }

    static Pkcs11::SecureBytes pin()
    {
        const std::string text = SoftHsmToken::userPin;
        return Pkcs11::SecureBytes(text.begin(), text.end());
    }

    // The value of "ocpp"/"password" as the session sees it.
    static std::string password(Pkcs11::Session& session)
    {
        Pkcs11::AttributeTemplate search;
        search.addBool(CKA_TOKEN, true).addBytes(CKA_LABEL, "password").addBytes(CKA_APPLICATION, "ocpp");
        const auto found = session.findObjects(search);
        if (found.size() != 1)
            return "<" + std::to_string(found.size()) + " objects>";
        const Pkcs11::SecureBytes value = session.attribute(found.front(), CKA_VALUE);
        return std::string(value.begin(), value.end());
    }

    std::unique_ptr<FakeModule> fake_;
    std::unique_ptr<SoftHsmToken> token_;
    testtools::TempDirectory directory_{"pkcs11-module"};
};

std::string libraryName(const ::testing::TestParamInfo<Library>& info)
{
    return info.param == Library::Fake ? "FakeModule" : "SoftHsm";
}

}  // namespace

TEST_P(Pkcs11ModuleSharing, ModulesOfOneLibraryShareOneInitialisationUntilTheLastGoes)
{
    OutsideUser outside(path());
    // A second path to the same file reaches the same loaded library.
    const std::string link = directory_.path("module.so");
    std::filesystem::create_symlink(path(), link);
    {
        auto first = std::make_unique<Pkcs11::Module>(path());
        const Pkcs11::Module second(link);
        const CK_SLOT_ID slot = second.findSlotByTokenLabel("zelk3");
        auto firstSession = std::make_unique<Pkcs11::Session>(*first, slot, false);
        firstSession->login(CKU_USER, pin());
        Pkcs11::Session secondSession(second, slot, false);
        if (fake_) {
            EXPECT_EQ(fake_->initializeCount(), 1U);
        }

        firstSession.reset();
        first.reset();

        // Still initialised, the session still open and logged in.
        EXPECT_EQ(password(secondSession), "pw-4711");
        EXPECT_EQ(outside.listSlots(), CKR_OK);
    }
    EXPECT_EQ(outside.listSlots(), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_P(Pkcs11ModuleSharing, UsesALibraryInitialisedElsewhereAndNeverFinalisesIt)
{
    OutsideUser outside(path());
    ASSERT_EQ(outside.initialize(), CKR_OK);
    {
        const Pkcs11::Module module(path());
        Pkcs11::Session session(module, module.findSlotByTokenLabel("zelk3"), false);
        session.login(CKU_USER, pin());
        EXPECT_EQ(password(session), "pw-4711");
    }
    EXPECT_EQ(outside.listSlots(), CKR_OK);
    EXPECT_EQ(outside.finalize(), CKR_OK);
}

TEST_P(Pkcs11ModuleSharing, ModulesComeAndGoOnSeveralThreadsAtOnce)
{
    OutsideUser outside(path());
    const CK_SLOT_ID slot = Pkcs11::Module(path()).findSlotByTokenLabel("zelk3");
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                try {
                    const Pkcs11::Module module(path());
                    Pkcs11::Session session(module, slot, false);
                    Pkcs11::AttributeTemplate search;
                    search.addBool(CKA_TOKEN, true);
                    session.findObjects(search);
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(outside.listSlots(), CKR_CRYPTOKI_NOT_INITIALIZED);
}

INSTANTIATE_TEST_SUITE_P(Libraries, Pkcs11ModuleSharing, ::testing::Values(Library::Fake, Library::SoftHsm),
                         libraryName);

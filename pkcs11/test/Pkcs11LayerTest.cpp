/*
 * Tests the PKCS#11 layer from return-value names and errors up to modules, attribute templates
 * and sessions. Most module and session tests run against a fake module whose slots, objects and
 * failures they set up first; key generation and signing need the real cryptography of SoftHSM.
 * The sharing tests run against both libraries and watch the initialisation through a separate
 * user of the same library. Where fake or token, module and session are locals of one test, they
 * are declared in that order, so that the session closes before its module goes and the module
 * before what stands behind it.
 */
#include "FakeModule.hpp"
#include "ReturnValueOf.hpp"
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
#include <string>
#include <thread>
#include <vector>

using securestore_test::FakeModule;
using securestore_test::returnValueOf;
using securestore_test::SoftHsmToken;

// The last rows hold numbers without a name, which must come back in decimal: 0x1234 gives "4660".
// 0x80000001 gives "2147483649", so only the exact value 0x80000000 is called CKR_VENDOR_DEFINED,
// not the range above it.
TEST(Pkcs11ReturnValue, NamesStandardValuesAndNumbersTheRest)
{
    // Every value of version 2.40 by the number the standard gives it (not
    // by a header's macro: p11-kit's has five of them elsewhere), then
    // values it does not name.
    const struct {
        CK_RV value;
        const char* name;
    } cases[] = {
        {0x0, "CKR_OK"}, {0x1, "CKR_CANCEL"}, {0x2, "CKR_HOST_MEMORY"}, {0x3, "CKR_SLOT_ID_INVALID"},
        {0x5, "CKR_GENERAL_ERROR"}, {0x6, "CKR_FUNCTION_FAILED"}, {0x7, "CKR_ARGUMENTS_BAD"},
        {0x8, "CKR_NO_EVENT"}, {0x9, "CKR_NEED_TO_CREATE_THREADS"}, {0xA, "CKR_CANT_LOCK"},
        {0x10, "CKR_ATTRIBUTE_READ_ONLY"}, {0x11, "CKR_ATTRIBUTE_SENSITIVE"}, {0x12, "CKR_ATTRIBUTE_TYPE_INVALID"},
        {0x13, "CKR_ATTRIBUTE_VALUE_INVALID"}, {0x1B, "CKR_ACTION_PROHIBITED"}, {0x20, "CKR_DATA_INVALID"},
        {0x21, "CKR_DATA_LEN_RANGE"}, {0x30, "CKR_DEVICE_ERROR"}, {0x31, "CKR_DEVICE_MEMORY"},
        {0x32, "CKR_DEVICE_REMOVED"}, {0x40, "CKR_ENCRYPTED_DATA_INVALID"}, {0x41, "CKR_ENCRYPTED_DATA_LEN_RANGE"},
        {0x50, "CKR_FUNCTION_CANCELED"}, {0x51, "CKR_FUNCTION_NOT_PARALLEL"}, {0x54, "CKR_FUNCTION_NOT_SUPPORTED"},
        {0x60, "CKR_KEY_HANDLE_INVALID"}, {0x62, "CKR_KEY_SIZE_RANGE"}, {0x63, "CKR_KEY_TYPE_INCONSISTENT"},
        {0x64, "CKR_KEY_NOT_NEEDED"}, {0x65, "CKR_KEY_CHANGED"}, {0x66, "CKR_KEY_NEEDED"},
        {0x67, "CKR_KEY_INDIGESTIBLE"}, {0x68, "CKR_KEY_FUNCTION_NOT_PERMITTED"}, {0x69, "CKR_KEY_NOT_WRAPPABLE"},
        {0x6A, "CKR_KEY_UNEXTRACTABLE"}, {0x70, "CKR_MECHANISM_INVALID"}, {0x71, "CKR_MECHANISM_PARAM_INVALID"},
        {0x82, "CKR_OBJECT_HANDLE_INVALID"}, {0x90, "CKR_OPERATION_ACTIVE"},
        {0x91, "CKR_OPERATION_NOT_INITIALIZED"}, {0xA0, "CKR_PIN_INCORRECT"}, {0xA1, "CKR_PIN_INVALID"},
        {0xA2, "CKR_PIN_LEN_RANGE"}, {0xA3, "CKR_PIN_EXPIRED"}, {0xA4, "CKR_PIN_LOCKED"},
        {0xB0, "CKR_SESSION_CLOSED"}, {0xB1, "CKR_SESSION_COUNT"}, {0xB3, "CKR_SESSION_HANDLE_INVALID"},
        {0xB4, "CKR_SESSION_PARALLEL_NOT_SUPPORTED"}, {0xB5, "CKR_SESSION_READ_ONLY"},
        {0xB6, "CKR_SESSION_EXISTS"}, {0xB7, "CKR_SESSION_READ_ONLY_EXISTS"},
        {0xB8, "CKR_SESSION_READ_WRITE_SO_EXISTS"}, {0xC0, "CKR_SIGNATURE_INVALID"},
        {0xC1, "CKR_SIGNATURE_LEN_RANGE"}, {0xD0, "CKR_TEMPLATE_INCOMPLETE"}, {0xD1, "CKR_TEMPLATE_INCONSISTENT"},
        {0xE0, "CKR_TOKEN_NOT_PRESENT"}, {0xE1, "CKR_TOKEN_NOT_RECOGNIZED"}, {0xE2, "CKR_TOKEN_WRITE_PROTECTED"},
        {0xF0, "CKR_UNWRAPPING_KEY_HANDLE_INVALID"}, {0xF1, "CKR_UNWRAPPING_KEY_SIZE_RANGE"},
        {0xF2, "CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT"}, {0x100, "CKR_USER_ALREADY_LOGGED_IN"},
        {0x101, "CKR_USER_NOT_LOGGED_IN"}, {0x102, "CKR_USER_PIN_NOT_INITIALIZED"},
        {0x103, "CKR_USER_TYPE_INVALID"}, {0x104, "CKR_USER_ANOTHER_ALREADY_LOGGED_IN"},
        {0x105, "CKR_USER_TOO_MANY_TYPES"}, {0x110, "CKR_WRAPPED_KEY_INVALID"},
        {0x112, "CKR_WRAPPED_KEY_LEN_RANGE"}, {0x113, "CKR_WRAPPING_KEY_HANDLE_INVALID"},
        {0x114, "CKR_WRAPPING_KEY_SIZE_RANGE"}, {0x115, "CKR_WRAPPING_KEY_TYPE_INCONSISTENT"},
        {0x120, "CKR_RANDOM_SEED_NOT_SUPPORTED"}, {0x121, "CKR_RANDOM_NO_RNG"},
        {0x130, "CKR_DOMAIN_PARAMS_INVALID"}, {0x140, "CKR_CURVE_NOT_SUPPORTED"}, {0x150, "CKR_BUFFER_TOO_SMALL"},
        {0x160, "CKR_SAVED_STATE_INVALID"}, {0x170, "CKR_INFORMATION_SENSITIVE"}, {0x180, "CKR_STATE_UNSAVEABLE"},
        {0x190, "CKR_CRYPTOKI_NOT_INITIALIZED"}, {0x191, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
        {0x1A0, "CKR_MUTEX_BAD"}, {0x1A1, "CKR_MUTEX_NOT_LOCKED"}, {0x1B0, "CKR_NEW_PIN_MODE"},
        {0x1B1, "CKR_NEXT_OTP"}, {0x1B5, "CKR_EXCEEDED_MAX_ITERATIONS"}, {0x1B6, "CKR_FIPS_SELF_TEST_FAILED"},
        {0x1B7, "CKR_LIBRARY_LOAD_FAILED"}, {0x1B8, "CKR_PIN_TOO_WEAK"}, {0x1B9, "CKR_PUBLIC_KEY_INVALID"},
        {0x200, "CKR_FUNCTION_REJECTED"},
        {0x80000000UL, "CKR_VENDOR_DEFINED"},
        {0x1234, "4660"}, {4, "4"}, {0x80000001UL, "2147483649"},
        {0x1C0, "448"}, {0x1C4, "452"}, {0x201, "513"},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, since the loop uses one EXPECT line for the whole
        // table.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Pkcs11::returnValueName(c.value), c.name);
    }
}

// The number is for code that decides by it, the text for people; both must come from the one
// value given to the constructor.
TEST(Pkcs11Error, CarriesTheReturnValueAndNamesIt)
{
    const Pkcs11::Error error("C_Login", CKR_PIN_INCORRECT);
    EXPECT_EQ(error.returnValue(), CKR_PIN_INCORRECT);
    EXPECT_STREQ(error.what(), "C_Login: CKR_PIN_INCORRECT");
}

// The inner block ends the Module's life while the fake is still there to be asked. This is the
// only Module of the library here, so its user count goes from 1 to 0 and the destructor calls
// C_Finalize.
TEST(Pkcs11Module, InitialisesWithOsLockingAndFinalisesWhenDestroyed)
{
    FakeModule fake;
    {
        const Pkcs11::Module module(FakeModule::path());
        EXPECT_TRUE(fake.initialized());
        // Compares the whole flag word, so a further flag passed to C_Initialize would fail here
        // too.
        EXPECT_EQ(fake.initializeFlags(), CKF_OS_LOCKING_OK);
    }
    EXPECT_FALSE(fake.initialized());
}

// ModuleLoadError and Error are separate children of std::runtime_error, so a handler for Error
// does not catch a failed load. The constructor throws right after dlopen, before the shared table
// of initialisations is touched.
TEST(Pkcs11Module, ThatCannotBeLoadedIsNoPkcs11Error)
{
    EXPECT_THROW(Pkcs11::Module("/nonexistent/libnothing.so"), Pkcs11::ModuleLoadError);
}

// For "zelk3" the last character that is not a space has index 4, so everything from index 5 on is
// erased. The second row keeps its inner space and its tab, the third has no such character and
// becomes empty, and the fourth fills all 32 bytes without a NUL, where the search for one must
// stop at the end of the field.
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
    // The NUL at index 2 ends the label, so "cd" behind it is not part of the text. The case
    // stands apart from the table because a C string cannot show in a failure message what follows
    // its NUL.
    CK_TOKEN_INFO withNul{};
    std::memcpy(withNul.label, "ab\0cd                           ", sizeof(withNul.label));
    EXPECT_EQ(Pkcs11::Module::tokenLabel(withNul), "ab");
}

// Each value as added, behind a pointer a module may read even when the
// value is empty; the pointers of earlier values stay valid as more come.
TEST(Pkcs11AttributeTemplate, HoldsEveryValueWhereItsAttributePoints)
{
    const CK_ULONG bits = 2048;
    const Pkcs11::SecureBytes key = {0x01, 0x02, 0x03};
    Pkcs11::AttributeTemplate attributes;
    attributes.addBool(CKA_TOKEN, true)
        .addUlong(CKA_MODULUS_BITS, bits)
        .addBytes(CKA_LABEL, "")
        .addBytes(CKA_ID, Pkcs11::SecureBytes())
        .addBytes(CKA_VALUE, key);
    // Adds values of 0 to 99 bytes, enough to make a growing container move its elements; an
    // earlier pValue left pointing at the old place would show up in the checks below.
    for (int i = 0; i < 100; ++i)
        attributes.addBytes(CKA_APPLICATION, std::string(static_cast<std::size_t>(i), 'x'));

    const auto bytesOf = [&](CK_ULONG index) {
        const CK_ATTRIBUTE& attribute = attributes.data()[index];
        EXPECT_NE(attribute.pValue, nullptr) << "attribute " << index;
        const auto* first = static_cast<const unsigned char*>(attribute.pValue);
        return std::vector<unsigned char>(first, first + attribute.ulValueLen);
    };
    // Five attributes from the chain and 100 from the loop. Fatal, because the checks below index
    // up to 104.
    ASSERT_EQ(attributes.size(), 105u);
    EXPECT_EQ(bytesOf(0), std::vector<unsigned char>{CK_TRUE});
    // The module reads the number as a CK_ULONG in memory, so the expected bytes are those of the
    // variable itself, in the byte order and size of the platform.
    const auto* bitsBytes = reinterpret_cast<const unsigned char*>(&bits);
    EXPECT_EQ(bytesOf(1), std::vector<unsigned char>(bitsBytes, bitsBytes + sizeof(bits)));
    EXPECT_TRUE(bytesOf(2).empty());
    EXPECT_TRUE(bytesOf(3).empty());
    EXPECT_EQ(bytesOf(4), std::vector<unsigned char>(key.begin(), key.end()));
    // Attribute 5 + i was added with i bytes: attribute 5 is empty, attribute 104 holds 99.
    for (CK_ULONG i = 0; i < 100; ++i)
        EXPECT_EQ(bytesOf(5 + i), std::vector<unsigned char>(i, 'x'));
}

TEST(Pkcs11Session, FindsAtMostOneHundredObjects)
{
    FakeModule fake;
    fake.addSlot(1, true, "zelk3");
    // More matches than findObjects returns, so that its limit and not the number of objects
    // decides the result.
    for (int i = 0; i < 150; ++i)
        fake.addObject(1, "app", "same", "v");
    const Pkcs11::Module module(FakeModule::path());
    Pkcs11::Session session(module, 1, false);
    Pkcs11::AttributeTemplate search;
    search.addBytes(CKA_LABEL, "same");
    // 50 matches are left unread here. The second search must give 100 again rather than those 50,
    // which shows that it started afresh.
    EXPECT_EQ(session.findObjects(search).size(), Pkcs11::Session::maxFoundObjects);
    // The search was ended: a new one may start.
    EXPECT_EQ(session.findObjects(search).size(), Pkcs11::Session::maxFoundObjects);
}

// findObjects must call C_FindObjectsFinal even when C_FindObjects fails. PKCS#11 allows one
// active search per session, so a search left open would make the next C_FindObjectsInit fail.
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
    // Takes the injected failure back, so that the last search can fail only because of what the
    // first one left behind. No object carries the label "x"; an empty result is fine, only a
    // throw is not.
    fake.fail("C_FindObjects", CKR_OK);
    EXPECT_NO_THROW(session.findObjects(search));
}

// A module may refuse the length query or report the length as unavailable; attribute() ends in
// CKR_ATTRIBUTE_TYPE_INVALID either way. The second read shows that the session still works after
// the error and that the value comes back as exactly its five bytes, with no NUL added.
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
    // Read-write, because the key pair is stored on the token (CKA_TOKEN true), which a read-only
    // session may not do. The login below is needed for the private key, an object with
    // CKA_PRIVATE true.
    Pkcs11::Session session(module, module.findSlotByTokenLabel("zelk3"), true);
    const std::string pin = SoftHsmToken::userPin;
    session.login(CKU_USER, Pkcs11::SecureBytes(pin.begin(), pin.end()));

    // DER of the OID of secp256r1 (prime256v1).
    const std::string p256("\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07", 10);
    // The curve is given only in the public template; the mechanism has no parameter and the
    // private key gets its curve from the generation.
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
    // Sensitive protects the key's value, not this flag, which can still be read as a single byte.
    EXPECT_EQ(session.attribute(pair.privateKey, CKA_SENSITIVE), Pkcs11::SecureBytes{1});

    const CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
    // CKM_ECDSA signs its input as it is and does not hash, so the test passes 32 bytes, the size
    // of a SHA-256 digest.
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
    // Opening a library that is already loaded gives the same handle and raises its reference
    // count, so this object and the Modules work on the same library state. The function list can
    // be fetched before C_Initialize, which the constructor leaves to initialize().
    explicit OutsideUser(const std::string& path) : library_(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
    {
        if (library_ == nullptr)
            throw std::runtime_error("cannot load " + path);
        const auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(library_, "C_GetFunctionList"));
        if (get == nullptr || get(&functions_) != CKR_OK)
            throw std::runtime_error("no function list in " + path);
    }
    // Gives back only this object's reference and does not finalise; a test that called
    // initialize() must call finalize() itself.
    ~OutsideUser() { ::dlclose(library_); }
    // A copy would close the same handle a second time.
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
        // With a null list the module only reports the count, so the call changes nothing and
        // serves as a probe of the initialisation.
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
    // Sets exactly one of fake_ and token_, and path() later tells the two cases apart by fake_.
    // Both branches use the same label, PIN and object, so the tests need not know which library
    // they run on.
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
        // Puts the count in the returned text instead of throwing, so that a failed comparison
        // with "pw-4711" shows, for instance, "<0 objects>".
        if (found.size() != 1)
            return "<" + std::to_string(found.size()) + " objects>";
        const Pkcs11::SecureBytes value = session.attribute(found.front(), CKA_VALUE);
        return std::string(value.begin(), value.end());
    }

    std::unique_ptr<FakeModule> fake_;
    std::unique_ptr<SoftHsmToken> token_;
    testtools::TempDirectory directory_{"pkcs11-module"};
};

// Becomes the last part of the test's name in place of an index. GoogleTest accepts only letters,
// digits and underscores here, and the names must differ.
std::string libraryName(const ::testing::TestParamInfo<Library>& info)
{
    return info.param == Library::Fake ? "FakeModule" : "SoftHsm";
}

}  // namespace

// The user count of the library goes 1, 2, 1, 0 as the first Module comes, the second comes, the
// first goes and the second goes. Only the last step may call C_Finalize, although it was the
// first Module that made the initialisation.
TEST_P(Pkcs11ModuleSharing, ModulesOfOneLibraryShareOneInitialisationUntilTheLastGoes)
{
    OutsideUser outside(path());
    // A second path to the same file reaches the same loaded library.
    const std::string link = directory_.path("module.so");
    std::filesystem::create_symlink(path(), link);
    {
        // On the heap, so that it can be destroyed before the second Module, against the order of
        // declaration.
        auto first = std::make_unique<Pkcs11::Module>(path());
        const Pkcs11::Module second(link);
        const CK_SLOT_ID slot = second.findSlotByTokenLabel("zelk3");
        auto firstSession = std::make_unique<Pkcs11::Session>(*first, slot, false);
        firstSession->login(CKU_USER, pin());
        // Has no login of its own: it relies on the one made through the first session, which
        // counts for the whole process. It must be open before the first session closes, because
        // closing the last session on a token logs out.
        Pkcs11::Session secondSession(second, slot, false);
        // Only the fake counts its C_Initialize calls; with SoftHSM the sharing shows in the
        // session that stays usable.
        if (fake_) {
            EXPECT_EQ(fake_->initializeCount(), 1U);
        }

        // The session goes before its Module, since its destructor still calls C_CloseSession
        // through that Module's function list.
        firstSession.reset();
        first.reset();

        // Still initialised, the session still open and logged in.
        EXPECT_EQ(password(secondSession), "pw-4711");
        EXPECT_EQ(outside.listSlots(), CKR_OK);
    }
    EXPECT_EQ(outside.listSlots(), CKR_CRYPTOKI_NOT_INITIALIZED);
}

// The Module's own C_Initialize gives CKR_CRYPTOKI_ALREADY_INITIALIZED here, which it accepts and
// records as an initialisation that is not its own. Its destructor then drops the table entry
// without calling C_Finalize.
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
    // Succeeds only if the initialisation is still there, and leaves the library uninitialised for
    // later tests in the same process.
    EXPECT_EQ(outside.finalize(), CKR_OK);
}

TEST_P(Pkcs11ModuleSharing, ModulesComeAndGoOnSeveralThreadsAtOnce)
{
    OutsideUser outside(path());
    // The temporary Module is gone at the end of this statement, so the library is finalised again
    // and the threads start from a count of zero.
    const CK_SLOT_ID slot = Pkcs11::Module(path()).findSlotByTokenLabel("zelk3");
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // 4 threads with 25 rounds each make 100 Modules. Depending on timing, a Module joins a
    // running initialisation, or finds none and makes a new one after another thread's C_Finalize;
    // the mutex in Module.cpp must keep these steps apart.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                // An exception that left the thread's function would end the whole process, so it
                // is counted instead. The counter is atomic because the threads share it.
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
    // The threads use locals of this test by reference and must end before these go; destroying a
    // thread that was not joined would also end the process.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures, 0);
    // Each Module took back its own count, so the last one finalised the library; a lost decrement
    // would leave it initialised.
    EXPECT_EQ(outside.listSlots(), CKR_CRYPTOKI_NOT_INITIALIZED);
}

// Runs each of the three sharing tests once per library, six tests in all.
INSTANTIATE_TEST_SUITE_P(Libraries, Pkcs11ModuleSharing, ::testing::Values(Library::Fake, Library::SoftHsm),
                         libraryName);

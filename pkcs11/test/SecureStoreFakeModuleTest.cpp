// The store against the fake module: what SoftHSM cannot show.

#include "FakeModule.hpp"
#include "ReturnValueOf.hpp"
#include "TempDirectory.hpp"

#include "Crypto/SecureStore.hpp"
#include "JournalCapture.hpp"
#include "Pkcs11/Error.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <syslog.h>

using Crypto::SecureStore;
using Crypto::SecureStoreBase;
using securestore_test::FakeModule;
using securestore_test::returnValueOf;

namespace {

// Checks how the store opens, searches, reads and replaces objects, including error paths that are
// forced on purpose. The tests prepare slots, objects and injected failures in the fake, run the
// real store against the fake's module path, then compare the result with what the fake recorded.
// Errors of the store arrive as exceptions, and returnValueOf turns them into a CK_RV that can be
// compared, with CKR_OK when nothing was thrown. The model variant is kept by the process and not
// by one store, so the order of the tests that use it matters.
constexpr unsigned long slotId = 7;

class SecureStoreOnFakeModule : public ::testing::Test {
protected:
    // Slot 7 with a matching token is the default for each test. A test that needs other slots
    // calls fake.reset() first, because adding a slot does not replace an earlier one.
    SecureStoreOnFakeModule() { fake.addSlot(slotId, true, "zelk3", "1234"); }

    // Reads pinFile at the time of the call, so a test can rewrite the file or point the member
    // elsewhere before opening.
    std::unique_ptr<SecureStore> open(bool readOnly = false)
    {
        return std::make_unique<SecureStore>(readOnly, "zelk3", FakeModule::path(), pinFile);
    }

    FakeModule fake;
    testtools::TempDirectory directory{"securestore"};
    // Declared after directory, since its initialiser writes into that directory and members are
    // built in this order.
    std::string pinFile = directory.write("pin", "1234\n");
};

}  // namespace

TEST_F(SecureStoreOnFakeModule, EndsTheLabelSearchAtASlotWithoutToken)
{
    // The slot without token has to come first in the list. Its CKR_TOKEN_NOT_PRESENT ends the
    // search, although slot 7 behind it carries the wanted label.
    fake.reset();
    fake.addSlot(1, false, "");
    fake.addSlot(slotId, true, "zelk3", "1234");
    EXPECT_EQ(returnValueOf([] { SecureStoreBase::findSlotByTokenLabel("zelk3", FakeModule::path()); }),
              CKR_TOKEN_NOT_PRESENT);
    EXPECT_FALSE(fake.initialized());
}

TEST_F(SecureStoreOnFakeModule, FinalisesTheSearchInstanceBeforeOpeningTheStore)
{
    // A second token with another label makes the search pick by label and not just take the sole
    // slot.
    fake.addSlot(9, true, "other");
    auto store = open();
    EXPECT_EQ(store->slot(), slotId);
    // The fake answers a second C_Initialize without a C_Finalize with
    // CKR_CRYPTOKI_ALREADY_INITIALIZED and counts successes only, so 2 proves that the search
    // instance was finalised in between.
    EXPECT_EQ(fake.initializeCount(), 2U);  // once for the search, once for the store
    EXPECT_TRUE(fake.loggedIn());
    store.reset();
    EXPECT_FALSE(fake.initialized());
    EXPECT_EQ(fake.openSessions(), 0U);
}

TEST_F(SecureStoreOnFakeModule, LeavesNothingOpenWhenTheLoginIsRefused)
{
    // The token still expects 1234, so the session opens and C_Login is the call that fails. The
    // constructor then has to undo what it did, as no destructor runs for a store that was not
    // fully built.
    directory.write("pin", "4321\n");
    EXPECT_EQ(returnValueOf([this] { open(); }), CKR_PIN_INCORRECT);
    EXPECT_FALSE(fake.initialized());
    EXPECT_EQ(fake.openSessions(), 0U);
    EXPECT_FALSE(fake.loggedIn());
}

// The PIN is the bytes before the first line feed, with nothing trimmed. A carriage return
// therefore belongs to the PIN: "1234\r\n" opens a token with PIN "1234\r" but not one with
// "1234", and a leading space counts as well.
TEST_F(SecureStoreOnFakeModule, TakesThePinUpToTheFirstLineFeedOnly)
{
    const struct {
        const char* tokenPin;
        const char* file;
        bool opens;
    } cases[] = {
        {"1234", "1234\n", true},
        {"1234", "1234", true},
        {"1234", "1234\nsecond line\n", true},
        {"1234\r", "1234\r\n", true},
        {"1234", "1234\r\n", false},
        {"1234", " 1234\n", false},
        {"", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("file: ") + c.file);
        // Without the reset the slot of the previous case would stay first in the list and its old
        // PIN would be the one compared.
        fake.reset();
        fake.addSlot(slotId, true, "zelk3", c.tokenPin);
        directory.write("pin", c.file);
        EXPECT_EQ(returnValueOf([this] { open(); }), c.opens ? CKR_OK : CKR_PIN_INCORRECT);
        EXPECT_FALSE(fake.initialized());
    }
}

// A missing file is not an error of its own. It acts like an empty PIN, which this token refuses
// because it expects 1234.
TEST_F(SecureStoreOnFakeModule, LogsInWithTheEmptyPinWhenThePinFileIsMissing)
{
    pinFile = directory.path("missing");
    EXPECT_EQ(returnValueOf([this] { open(); }), CKR_PIN_INCORRECT);
}

TEST_F(SecureStoreOnFakeModule, LogsTheOpeningBySlotId)
{
    // Each store lives in its own block, so it is finalised before the next one initialises the
    // module. Three openings give two messages: the one by label adds nothing at LOG_INFO.
    testtools::JournalCapture journal;
    { SecureStore store(true, slotId, FakeModule::path(), pinFile); }
    { SecureStore store(false, slotId, FakeModule::path(), pinFile); }
    { SecureStore store(false, "zelk3", FakeModule::path(), pinFile); }
    EXPECT_EQ(journal.messages(LOG_INFO),
              (std::vector<std::string>{"Opened read-only slot 7 of module " + FakeModule::path(),
                                        "Opened slot 7 of module " + FakeModule::path()}));
}

TEST_F(SecureStoreOnFakeModule, ReadsBooleanAttributesAsTrueOnlyForTheSingleByteOne)
{
    const auto object = fake.addObject(slotId, "app", "flags", "");
    // The explicit lengths keep the NUL bytes; built from the literal alone, "\x01\x00" would
    // shrink to the one byte that counts as true.
    const struct {
        std::string bytes;
        bool expected;
    } cases[] = {
        {std::string("\x01", 1), true},  {std::string("\x01\x00", 2), false}, {std::string("\x02", 1), false},
        {std::string("\x00", 1), false}, {std::string(), false},
    };
    auto store = open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        fake.setAttribute(object, CKA_MODIFIABLE, c.bytes);
        EXPECT_EQ(store->getBooleanAttribute(object, CKA_MODIFIABLE), c.expected);
    }
}

TEST_F(SecureStoreOnFakeModule, RaisesALostSessionInsteadOfReportingTheObjectMissing)
{
    auto store = open();
    // With a working session an absent object is a plain false, which is the answer the calls
    // below must not give.
    EXPECT_FALSE(store->objectExists("ocpp", "password"));
    // This failure stays active, so it hits both of the following lookups.
    fake.fail("C_FindObjectsInit", CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(returnValueOf([&] { store->objectExists("ocpp", "password"); }), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(returnValueOf([&] { SecureStore::hasOcppPassword(*store); }), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(SecureStoreOnFakeModule, TurnsAReadErrorIntoAnInternalErrorWithItsName)
{
    fake.addObject(slotId, "ocpp", "password", "secret");
    auto store = open();
    // Set after opening, and on the read only: the object is still found, and the error comes from
    // fetching its value.
    fake.fail("C_GetAttributeValue", CKR_DEVICE_ERROR);
    try {
        SecureStore::getOcppPassword(*store);
        FAIL() << "no error";
    } catch (const SecureStore::InternalError& error) {
        EXPECT_STREQ(error.what(), "Retrieving OCPP password failed: CKR_DEVICE_ERROR");
    }
}

// The has functions answer false for a missing object, while the get functions throw
// ObjectNotFoundError with a text of their own.
TEST_F(SecureStoreOnFakeModule, ReportsMissingObjectsWithTheirTexts)
{
    using Get = std::function<void(SecureStoreBase&)>;
    using Has = std::function<bool(SecureStoreBase&)>;
    const struct {
        Has has;
        Get get;
        const char* text;
    } cases[] = {
        {SecureStore::hasWifiPsk, [](SecureStoreBase& s) { SecureStore::getWifiPsk(s); },
         "Wi-Fi pre-shared key not found!"},
        {SecureStore::hasAccessPointPsk, [](SecureStoreBase& s) { SecureStore::getAccessPointPsk(s); },
         "accesspoint pre-shared key not found!"},
        {SecureStore::hasOcppPassword, [](SecureStoreBase& s) { SecureStore::getOcppPassword(s); },
         "OCPP password object not found!"},
        {SecureStore::hasProductionDate, [](SecureStoreBase& s) { SecureStore::getProductionDate(s); },
         "Production date object not found!"},
        {SecureStore::hasModelVariant, [](SecureStoreBase& s) { SecureStore::getModelVariant(s); },
         "Model variant object not found!"},
    };
    // A plain base store serves the has and get operations too.
    SecureStoreBase store(true, slotId, FakeModule::path(), pinFile);
    EXPECT_FALSE(SecureStore::hasMaintenancePrivateKey(store));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_FALSE(c.has(store));
        try {
            c.get(store);
            ADD_FAILURE() << "no error";
        } catch (const SecureStore::ObjectNotFoundError& error) {
            EXPECT_STREQ(error.what(), c.text);
        }
    }
}

// The second store is a new one, yet the value read counter stands still, so the value outlives
// the store that read it. A test that needs the model variant to be missing belongs before this
// one within the same process.
TEST_F(SecureStoreOnFakeModule, ReadsANonEmptyModelVariantOnceForTheWholeProcess)
{
    fake.addObject(slotId, "", "modelvariant", "EU-22kW");
    {
        auto store = open();
        EXPECT_EQ(SecureStore::getModelVariant(*store), "EU-22kW");
    }
    const auto readsAfterFirst = fake.valueReads();
    auto other = open();
    EXPECT_EQ(SecureStore::getModelVariant(*other), "EU-22kW");
    EXPECT_EQ(fake.valueReads(), readsAfterFirst);
}

// An empty result is not kept: the second call has to raise the counter again, so a date written
// later can still be picked up.
TEST_F(SecureStoreOnFakeModule, ReadsAnEmptyProductionDateOnEveryCall)
{
    fake.addObject(slotId, "", "productiondate", "");
    auto store = open();
    EXPECT_EQ(SecureStore::getProductionDate(*store), "");
    const auto reads = fake.valueReads();
    EXPECT_EQ(SecureStore::getProductionDate(*store), "");
    EXPECT_GT(fake.valueReads(), reads);
}

// Two objects share application and label, so neither may be chosen silently. The lookup and the
// has function pass CKR_GENERAL_ERROR on, while the get function wraps it in an InternalError.
TEST_F(SecureStoreOnFakeModule, RefusesANameThatMatchesSeveralObjects)
{
    fake.addObject(slotId, "wifi", "psk", "old");
    fake.addObject(slotId, "wifi", "psk", "new");
    auto store = open();
    EXPECT_EQ(returnValueOf([&] { store->getObjectHandle("wifi", "psk"); }), CKR_GENERAL_ERROR);
    EXPECT_EQ(returnValueOf([&] { SecureStore::hasWifiPsk(*store); }), CKR_GENERAL_ERROR);
    EXPECT_THROW(SecureStore::getWifiPsk(*store), SecureStore::InternalError);
}

// Shows the order inside replaceObject: the new object is created before the old one is destroyed.
// Destroying first would lose the value when creation fails.
TEST_F(SecureStoreOnFakeModule, KeepsTheOldValueWhenTheReplacementCannotBeCreated)
{
    fake.addObject(slotId, "wifi", "psk", "old value");
    auto store = open();
    fake.fail("C_CreateObject", CKR_DEVICE_MEMORY);
    EXPECT_EQ(returnValueOf([&] { store->replaceObject("wifi", "psk", "new value"); }), CKR_DEVICE_MEMORY);
    EXPECT_EQ(fake.objectCount(slotId), 1U);
    EXPECT_EQ(fake.objectValue(slotId, "psk"), "old value");
}

TEST_F(SecureStoreOnFakeModule, DropsTheReplacementWhenTheOldObjectCannotBeDestroyed)
{
    fake.addObject(slotId, "wifi", "psk", "old value");
    auto store = open();
    // Must fail once only. The first C_DestroyObject, for the old object, fails; the second one,
    // which removes the new object again, has to succeed, or two objects would remain.
    fake.failOnce("C_DestroyObject", CKR_DEVICE_ERROR);
    EXPECT_EQ(returnValueOf([&] { store->replaceObject("wifi", "psk", "new value"); }), CKR_DEVICE_ERROR);
    EXPECT_EQ(fake.objectCount(slotId), 1U);
    EXPECT_EQ(fake.objectValue(slotId, "psk"), "old value");
}

TEST_F(SecureStoreOnFakeModule, RefusesToReplaceAnObjectThatIsNotDestroyable)
{
    const auto object = fake.addObject(slotId, "wifi", "psk", "keep me");
    fake.setAttribute(object, CKA_DESTROYABLE, std::string("\x00", 1));
    fake.setAttribute(object, CKA_COPYABLE, std::string("\x00", 1));
    // Modifiable stays true to show that being changeable does not help: CKA_DESTROYABLE alone
    // decides here.
    fake.setAttribute(object, CKA_MODIFIABLE, std::string("\x01", 1));
    auto store = open();
    EXPECT_EQ(returnValueOf([&] { store->replaceObject("wifi", "psk", "other"); }), CKR_ACTION_PROHIBITED);
    EXPECT_EQ(fake.objectCount(slotId), 1U);
    EXPECT_EQ(fake.objectValue(slotId, "psk"), "keep me");
}

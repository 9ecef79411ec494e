// The tools as programs on a SoftHSM token, output compared byte for byte,
// and their core on the fake module for token failures SoftHSM cannot make.

#include "FakeModule.hpp"
#include "SoftHsmToken.hpp"
#include "TempDirectory.hpp"
#include "TokenTools.hpp"

#include "ChildProcess.hpp"
#include "Pkcs11/Error.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <sstream>

using securestore_test::FakeModule;
using securestore_test::SoftHsmToken;

namespace {

// Runs a test build of a tool on the token, with extra arguments it ignores.
testtools::CommandResult runTool(const SoftHsmToken& token, const std::string& program,
                                 const std::string& label = "zelk3")
{
    // The token's own environment is the base; the three variables added to it steer
    // storeLocation() in the test build. The label is a parameter so that a test can ask for a
    // token that is not there.
    auto environment = token.environment();
    environment["VAULT_TEST_MODULE"] = SoftHsmToken::modulePath();
    environment["VAULT_TEST_TOKEN_LABEL"] = label;
    environment["VAULT_TEST_PIN_FILE"] = token.pinFile();
    return testtools::runCommand({program, "ignored", "arguments"}, std::chrono::seconds(20), environment);
}

std::unique_ptr<Crypto::SecureStore> openStore(const SoftHsmToken& token)
{
    // Opens the token in the test process itself, to plant objects or check attributes around a
    // run of the tool.
    return std::make_unique<Crypto::SecureStore>(false, "zelk3", SoftHsmToken::modulePath(), token.pinFile());
}

class TokenTools : public ::testing::Test {
protected:
    testtools::CommandResult run(const std::string& program, const std::string& label = "zelk3") const
    {
        return runTool(token, program, label);
    }
    std::unique_ptr<Crypto::SecureStore> open() const { return openStore(token); }

    // GoogleTest builds a new fixture for each test, so no test sees objects left by another.
    SoftHsmToken token;
};

}  // namespace

TEST_F(TokenTools, VaultrenewCreatesOneEmptyPrivateWifiPskEvenWhenRunTwice)
{
    // The second run meets the object of the first. If it created without destroying, two objects
    // would be counted below.
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        const auto result = this->run(VAULTRENEW_TESTBUILD);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "reset the wifi psk: done.\n");
        EXPECT_EQ(result.err, "");
    }
    const auto objects = token.dataObjects();
    // Stops the test here on a wrong count, because objects[0] is read next.
    ASSERT_EQ(objects.size(), 1U);
    EXPECT_EQ(objects[0].label, "psk");
    EXPECT_EQ(objects[0].application, "wifi");
    EXPECT_NE(objects[0].flags.find("private"), std::string::npos) << objects[0].flags;
    EXPECT_EQ(token.readDataObject("wifi", "psk"), "");

    auto store = open();
    const auto handle = store->getObjectHandle("wifi", "psk");
    EXPECT_FALSE(store->getBooleanAttribute(handle, CKA_COPYABLE));
    EXPECT_TRUE(store->getBooleanAttribute(handle, CKA_MODIFIABLE));
    // This is what lets a later reset remove the object again.
    EXPECT_TRUE(store->getBooleanAttribute(handle, CKA_DESTROYABLE));
}

TEST_F(TokenTools, VaultrenewReplacesAStoredPassPhrase)
{
    // Planted through the token helper, so the old value does not come from the code under test.
    token.writeDataObject("wifi", "psk", "my home network");
    const auto result = run(VAULTRENEW_TESTBUILD);
    EXPECT_EQ(result.out, "reset the wifi psk: done.\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(token.dataObjects().size(), 1U);
    EXPECT_EQ(token.readDataObject("wifi", "psk"), "");
}

// Plants one or more objects of the same name, runs vaultrenew and checks what is left. When all
// can be destroyed, one empty object replaces them; when one cannot, it stays with its value and
// no second one is created beside it.
TEST(TokenToolsRenewal, ClearsEveryCopyOfTheNameAndCreatesOnlyWhenNoneStays)
{
    struct Case {
        const char* name;
        std::function<void(Crypto::SecureStore&)> plant;
        const char* err;
        std::string valueAfter;  // of the one object left
    };
    const auto plantPsk = [](Crypto::SecureStore& s, const char* value, bool destroyable) {
        // Only the last flag varies. With false the token refuses the destruction with
        // CKR_ACTION_PROHIBITED.
        s.createObject("wifi", "psk", value, true, false, true, destroyable);
    };
    const Case cases[] = {
        {"not destroyable", [&](Crypto::SecureStore& s) { plantPsk(s, "keep", false); },
         "failed: CKR_ACTION_PROHIBITED\n", "keep"},
        {"two of one name",
         [&](Crypto::SecureStore& s) {
             plantPsk(s, "a", true);
             plantPsk(s, "b", true);
         },
         "", ""},
        {"three of one name",
         [&](Crypto::SecureStore& s) {
             plantPsk(s, "a", true);
             plantPsk(s, "b", true);
             plantPsk(s, "c", true);
         },
         "", ""},
        {"two of one name, one not destroyable",
         [&](Crypto::SecureStore& s) {
             // The mixed case: "gone" is destroyed, "keep" is refused, and because of the refusal
             // nothing is created. One wifi psk remains, with the value "keep".
             plantPsk(s, "gone", true);
             plantPsk(s, "keep", false);
         },
         "failed: CKR_ACTION_PROHIBITED\n", "keep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A token for each case, since an object that cannot be destroyed would otherwise stay for
        // the next one.
        const SoftHsmToken fresh;
        {
            // The inner block closes this store before the tool opens the token in its own
            // process.
            auto store = openStore(fresh);
            c.plant(*store);
            // Has the same label "psk" under another application, so a reset that searched by
            // label alone would destroy it and fail the checks below.
            store->createObject("accesspoint", "psk", "other", true, false, true, true);
        }
        const auto result = runTool(fresh, VAULTRENEW_TESTBUILD);
        EXPECT_EQ(result.status, 0);
        // The same for every case: a refusal shows on standard error only.
        EXPECT_EQ(result.out, "reset the wifi psk: done.\n");
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(fresh.dataObjects().size(), 2U) << "one wifi psk and the untouched access-point psk";
        EXPECT_EQ(fresh.readDataObject("wifi", "psk"), c.valueAfter);
        EXPECT_EQ(fresh.readDataObject("accesspoint", "psk"), "other");
    }
}

TEST_F(TokenTools, VaultfetchWritesExactlyTheStoredBytes)
{
    // The explicit length is needed because of the zero byte: 8 characters, the line end, the zero
    // and "ab" make 12. Taken as a C string, the value would end after 9.
    token.writeDataObject("accesspoint", "psk", std::string("12 bytes\n\0ab", 12));
    const auto result = run(VAULTFETCH_TESTBUILD);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, std::string("12 bytes\n\0ab", 12));
    EXPECT_EQ(result.err, "get the accesspoint psk: done\n");
}

TEST_F(TokenTools, VaultfetchOfAnEmptyValueWritesNothing)
{
    // The temporary store is gone at the end of this statement, before the tool starts.
    open()->createObject("accesspoint", "psk", "", true, false, true, true);
    const auto result = run(VAULTFETCH_TESTBUILD);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "get the accesspoint psk: done\n");
}

TEST_F(TokenTools, VaultreadReportsAMissingPasswordAndStillEndsWithZero)
{
    // The token is not empty, so the failure below shows that the object is looked up by its name
    // and that another one is not printed instead.
    token.writeDataObject("accesspoint", "psk", "not this one");
    const auto result = run(VAULTREAD_TESTBUILD);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    // The name reported for an object that was not found. Standard output stays empty, so a script
    // cannot take the message for a password.
    EXPECT_EQ(result.err, "get the ocpp password: failed: CKR_OBJECT_HANDLE_INVALID\n");

    token.writeDataObject("ocpp", "password", "s3cr3t");
    const auto found = run(VAULTREAD_TESTBUILD);
    // No line end follows the value.
    EXPECT_EQ(found.out, "s3cr3t");
    EXPECT_EQ(found.err, "get the ocpp password: done\n");
}

TEST_F(TokenTools, ReportAStoreThatCannotBeOpenedOnOneLineWithStatusOne)
{
    // Each case spoils one thing: an unknown label, a wrong PIN, and a label that differs only in
    // case, which must not match "zelk3".
    const struct {
        const char* program;
        const char* label;
        const char* pin;
        const char* err;
    } cases[] = {
        {VAULTRENEW_TESTBUILD, "nothing", "4711-pin\n", "open the secure store: failed: CKR_TOKEN_NOT_PRESENT\n"},
        {VAULTFETCH_TESTBUILD, "zelk3", "wrong\n", "open the secure store: failed: CKR_PIN_INCORRECT\n"},
        {VAULTREAD_TESTBUILD, "ZELK3", "4711-pin\n", "open the secure store: failed: CKR_TOKEN_NOT_PRESENT\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        // The cases share one token, so the PIN file is written anew for each; otherwise the wrong
        // PIN would carry over to the next case.
        token.writePinFile(c.pin);
        const auto result = run(c.program, c.label);
        EXPECT_EQ(result.status, 1);
        // The store is opened before any tool text is written, so even vaultrenew prints nothing
        // here.
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
    }
}

// Calls the run functions inside the test process with string streams, where the fake module can
// be told which PKCS#11 function fails and with what value.
TEST(TokenToolsOnFakeModule, ReportTokenFailuresAndKeepStatusZero)
{
    FakeModule fake;
    fake.addSlot(3, true, "zelk3", "1234");
    testtools::TempDirectory directory("vaulttools");
    // The file ends with a line break although the PIN is "1234"; the store is still expected to
    // open.
    const vaulttools::StoreLocation location{FakeModule::path(), "zelk3", directory.write("pin", "1234\n")};

    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<int(std::ostream&, std::ostream&)> tool;
        const char* out;
        const char* err;
    };
    // The callbacks hold fake and location by reference; both outlive the loop that calls them.
    const Case cases[] = {
        {"creation refused", [&] { fake.fail("C_CreateObject", CKR_DEVICE_MEMORY); },
         [&](std::ostream& o, std::ostream& e) { return vaulttools::runVaultRenew(location, o, e); },
         "reset the wifi psk: done.\n", "CKR_DEVICE_MEMORY\n"},
        {"read refused",
         [&] {
             // The object has to exist: without it the lookup would fail first and the value would
             // not be read.
             fake.addObject(3, "ocpp", "password", "pw");
             fake.fail("C_GetAttributeValue", CKR_DEVICE_ERROR);
         },
         [&](std::ostream& o, std::ostream& e) {
             return vaulttools::runStoredValueTool(vaulttools::ocppPasswordTool, location, o, e);
         },
         "", "get the ocpp password: failed: CKR_DEVICE_ERROR\n"},
        {"search refused", [&] { fake.fail("C_FindObjectsInit", CKR_DEVICE_REMOVED); },
         [&](std::ostream& o, std::ostream& e) {
             return vaulttools::runStoredValueTool(vaulttools::accessPointPskTool, location, o, e);
         },
         "", "get the accesspoint psk: failed: CKR_DEVICE_REMOVED\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.reset();
        // Set up again after the reset and before arrange(), which may plant an object in slot 3.
        fake.addSlot(3, true, "zelk3", "1234");
        c.arrange();
        std::ostringstream out;
        std::ostringstream err;
        EXPECT_EQ(c.tool(out, err), 0);
        EXPECT_EQ(out.str(), c.out);
        EXPECT_EQ(err.str(), c.err);
        // The module must be finalized once the run function has returned, after a failed
        // operation too.
        EXPECT_FALSE(fake.initialized());
    }
}

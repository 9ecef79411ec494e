// The store against SoftHSM, with objects planted and listed by pkcs11-tool.

#include "ReturnValueOf.hpp"
#include "SoftHsmToken.hpp"

#include "ChildProcess.hpp"
#include "Crypto/SecureStore.hpp"
#include "Pkcs11/AttributeTemplate.hpp"
#include "Pkcs11/Error.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

using Crypto::SecureStore;
using Crypto::SecureStoreBase;
using securestore_test::returnValueOf;
using securestore_test::SoftHsmToken;

namespace {

// Runs the store against a SoftHSM token and cross-checks it from outside. Each test gets a fresh
// token from the fixture, and its PIN file feeds open(). Data objects are planted or read back
// through the token helper, and RSA and EC keys come from the openssl command, so the store is not
// merely compared with itself. Where both sides touch the token, the order counts: objects are
// planted before the store opens, and a store that wrote is closed before the helper reads.
class SecureStoreOnSoftHsm : public ::testing::Test {
protected:
    std::unique_ptr<SecureStore> open(bool readOnly = false)
    {
        return std::make_unique<SecureStore>(readOnly, "zelk3", SoftHsmToken::modulePath(), token.pinFile());
    }

    SoftHsmToken token;
};

}  // namespace

// PKCS#11 keeps a token label in 32 bytes filled up with blanks and without terminator, so "zelk3"
// is stored with 27 blanks behind it. The search has to ignore the padding but compare the rest in
// full: "zelk" must not match as a prefix.
TEST_F(SecureStoreOnSoftHsm, FindsTheTokenByItsSpacePaddedLabelAndCaseSensitively)
{
    const auto slot = SecureStoreBase::findSlotByTokenLabel("zelk3", SoftHsmToken::modulePath());
    EXPECT_EQ(open()->slot(), slot);
    EXPECT_EQ(returnValueOf([] { SecureStoreBase::findSlotByTokenLabel("ZELK3", SoftHsmToken::modulePath()); }),
              CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(returnValueOf([] { SecureStoreBase::findSlotByTokenLabel("zelk", SoftHsmToken::modulePath()); }),
              CKR_TOKEN_NOT_PRESENT);
}

TEST_F(SecureStoreOnSoftHsm, DoesNotOpenATokenLabelledInCapitals)
{
    // The fixture's own token is labelled zelk3 and would match, so the refusal relies on the
    // module seeing this newer token in its place.
    SoftHsmToken capitals("ZELK3");
    EXPECT_EQ(returnValueOf([&] { SecureStore(false, "zelk3", SoftHsmToken::modulePath(), capitals.pinFile()); }),
              CKR_TOKEN_NOT_PRESENT);
}

TEST_F(SecureStoreOnSoftHsm, RefusesAWrongPin)
{
    token.writePinFile("wrong\n");
    EXPECT_EQ(returnValueOf([this] { open(); }), CKR_PIN_INCORRECT);
    // The name lookup is static and needs no open store, so it also works after a failed opening.
    EXPECT_EQ(SecureStoreBase::returnValueName(CKR_PIN_INCORRECT), "CKR_PIN_INCORRECT");
}

TEST_F(SecureStoreOnSoftHsm, ReadsValuesPlantedByPkcs11Tool)
{
    token.writeDataObject("accesspoint", "psk", "twelve bytes");
    // Nine bytes with a NUL in the middle and a line feed at the end. The length must be given, as
    // the literal alone would end at the NUL.
    token.writeDataObject("ocpp", "password", std::string("with\0nul\n", 9));
    auto store = open(true);
    EXPECT_TRUE(SecureStore::hasAccessPointPsk(*store));
    EXPECT_EQ(SecureStore::getAccessPointPsk(*store), "twelve bytes");
    // The value comes back byte for byte; the trailing line feed is kept, unlike in the PIN file.
    EXPECT_EQ(SecureStore::getOcppPassword(*store), std::string_view("with\0nul\n", 9));
    EXPECT_FALSE(SecureStore::hasWifiPsk(*store));
}

TEST_F(SecureStoreOnSoftHsm, RoundTripsAnEmptyValue)
{
    {
        auto store = open();
        // Among the four flags, false is CKA_COPYABLE and the last one is CKA_DESTROYABLE.
        store->createObject("wifi", "psk", "", true, false, true, true);
        EXPECT_EQ(store->getObjectValue("wifi", "psk"), "");
    }
    // The block above has closed the store, so this listing shows what reached the token and not
    // what one session holds.
    const auto objects = token.dataObjects();
    // Stops the test here if the count is wrong, since objects[0] would not exist for an empty
    // list.
    ASSERT_EQ(objects.size(), 1U);
    EXPECT_EQ(objects[0].label, "psk");
    EXPECT_EQ(objects[0].application, "wifi");
    EXPECT_EQ(token.readDataObject("wifi", "psk"), "");
    EXPECT_EQ(open()->getObjectValue("wifi", "psk"), "");
}

// An empty application drops that attribute from the search, so the object planted under "factory"
// is found by its label. A non-empty application has to match, which is why "other" finds nothing.
TEST_F(SecureStoreOnSoftHsm, FindsAnObjectByLabelAloneWhenTheApplicationIsEmpty)
{
    token.writeDataObject("factory", "productiondate", "2026-12-01");
    auto store = open(true);
    EXPECT_TRUE(SecureStore::hasProductionDate(*store));
    EXPECT_EQ(store->getObjectValue("", "productiondate"), "2026-12-01");
    EXPECT_FALSE(store->objectExists("other", "productiondate"));
}

TEST_F(SecureStoreOnSoftHsm, ReplacesAValueKeepingTheFlags)
{
    auto store = open();
    store->createObject("wifi", "psk", "old", true, false, true, true);
    store->replaceObject("wifi", "psk", "new pass phrase");
    EXPECT_EQ(store->getObjectValue("wifi", "psk"), "new pass phrase");
    // Fetched after the replacement, because the value now sits in a new object and a handle taken
    // earlier would name the destroyed one.
    const auto handle = store->getObjectHandle("wifi", "psk");
    EXPECT_TRUE(store->getBooleanAttribute(handle, CKA_PRIVATE));
    EXPECT_FALSE(store->getBooleanAttribute(handle, CKA_COPYABLE));
    EXPECT_TRUE(store->getBooleanAttribute(handle, CKA_MODIFIABLE));
    EXPECT_TRUE(store->getBooleanAttribute(handle, CKA_DESTROYABLE));
}

TEST_F(SecureStoreOnSoftHsm, LeavesAnObjectThatIsNotDestroyableUnchanged)
{
    auto store = open();
    // The last flag makes the object not destroyable, so replacing it has to be refused before the
    // value is touched.
    store->createObject("wifi", "psk", "permanent", true, false, true, false);
    EXPECT_EQ(returnValueOf([&] { store->replaceObject("wifi", "psk", "other"); }), CKR_ACTION_PROHIBITED);
    EXPECT_EQ(store->getObjectValue("wifi", "psk"), "permanent");
    // Replacing does not create: a name without an object gives CKR_OBJECT_HANDLE_INVALID.
    EXPECT_EQ(returnValueOf([&] { store->replaceObject("wifi", "missing", "x"); }), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(SecureStoreOnSoftHsm, ImportsAnRsaKeySensitiveAndNotExtractable)
{
    const std::string keyFile = token.directory() + "/rsa.pem";
    // The longer time limit is there because the search for RSA primes takes a varying time.
    ASSERT_EQ(testtools::runCommand({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                                     "-out", keyFile},
                                    std::chrono::seconds(30))
                  .status,
              0);
    auto store = open();
    std::ifstream in(keyFile);
    const auto key = store->importRsaPrivateKey("maintenance", in, true, false, false, true);

    Pkcs11::AttributeTemplate search;
    search.addUlong(CKA_CLASS, CKO_PRIVATE_KEY).addBytes(CKA_LABEL, "maintenance");
    // Compares the whole result list, so a second object under this label would fail the test too.
    EXPECT_EQ(store->session().findObjects(search), std::vector<CK_OBJECT_HANDLE>{key});
    EXPECT_TRUE(store->getBooleanAttribute(key, CKA_SENSITIVE));
    EXPECT_FALSE(store->getBooleanAttribute(key, CKA_EXTRACTABLE));
    EXPECT_TRUE(store->getBooleanAttribute(key, CKA_SIGN));
    // The bytes 01 00 01 are 65537, the usual RSA exponent, with the highest byte first and no
    // leading zero.
    EXPECT_EQ(store->session().attribute(key, CKA_PUBLIC_EXPONENT), Pkcs11::SecureBytes({0x01, 0x00, 0x01}));
    // The private part must stay inside the token: reading it is refused even in a logged-in
    // session.
    EXPECT_EQ(returnValueOf([&] { store->session().attribute(key, CKA_PRIVATE_EXPONENT); }),
              CKR_ATTRIBUTE_SENSITIVE);
}

TEST_F(SecureStoreOnSoftHsm, RefusesToImportAKeyOfAnotherAlgorithm)
{
    const std::string keyFile = token.directory() + "/ec.pem";
    ASSERT_EQ(testtools::runCommand({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                                     "-out", keyFile})
                  .status,
              0);
    auto store = open();
    std::ifstream in(keyFile);
    // This file is a well-formed private key, but of the wrong type; the text below is no key at
    // all. Both are reported as an invalid argument and not as a PKCS#11 error.
    EXPECT_THROW(store->importRsaPrivateKey("ec", in, true, false, false, true), std::invalid_argument);
    std::istringstream garbage("not a key");
    EXPECT_THROW(store->importRsaPrivateKey("bad", garbage, true, false, false, true), std::invalid_argument);
}

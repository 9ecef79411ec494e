// The OCPP password from a SoftHSM token: planted by pkcs11-tool, handed to
// the uploader, and never written to the journal.
#include "SondhelmProcess.hpp"
#include "SoftHsmToken.hpp"

#include "Pkcs11/Module.hpp"

#include <gtest/gtest.h>

namespace {

using sondhelm_test::SondhelmProcess;

class SondhelmWithToken : public ::testing::Test {
protected:
    // The daemon with the token's module, slot and PIN file.
    std::map<std::string, std::string> tokenEnvironment()
    {
        CK_SLOT_ID slot = 0;
        {
            Pkcs11::Module module(securestore_test::SoftHsmToken::modulePath());
            slot = module.findSlotByTokenLabel("zelk3");
        }
        auto environment = token.environment();
        environment["SONDHELM_PKCS11_MODULE"] = securestore_test::SoftHsmToken::modulePath();
        environment["SONDHELM_PKCS11_SLOT"] = std::to_string(slot);
        environment["SONDHELM_PIN_FILE"] = token.pinFile();
        return environment;
    }

    securestore_test::SoftHsmToken token{"zelk3"};
    testtools::PrivateBus bus;
};

TEST_F(SondhelmWithToken, HandsThePasswordToTheUploaderButNotToTheJournal)
{
    token.writeDataObject("ocpp", "password", "pw-4711-ocpp");
    SondhelmProcess sondhelm(bus, tokenEnvironment());
    sondhelm.uploader.exitCodes("0");
    sondhelm.uploader.output("logging in with pw-4711-ocpp\n");
    sondhelm.start();
    ASSERT_TRUE(sondhelm.trigger("{'URI': <'ftp://serial-1:pw-4711-ocpp@127.0.0.1:9/d'>, 'fileName': <'x.tgz'>}").ok);
    ASSERT_TRUE(sondhelm.waitForSignals(2)) << sondhelm.output();
    ASSERT_EQ(sondhelm.uploader.runs(), 1);
    EXPECT_EQ(sondhelm.uploader.argv(1).at(3), "pw-4711-ocpp");
    EXPECT_NE(sondhelm.output().find("uploader: logging in with ***"), std::string::npos) << sondhelm.output();
    EXPECT_NE(sondhelm.output().find("ftp://serial-1:***@127.0.0.1:9/d"), std::string::npos) << sondhelm.output();
    EXPECT_EQ(sondhelm.output().find("pw-4711-ocpp"), std::string::npos) << sondhelm.output();
}

TEST_F(SondhelmWithToken, UploadsWithAnEmptyPasswordWhenTheTokenHasNoneAndLogsNothing)
{
    token.writeDataObject("wifi", "psk", "not-this-one");
    SondhelmProcess sondhelm(bus, tokenEnvironment());
    sondhelm.uploader.exitCodes("0");
    sondhelm.start();
    ASSERT_TRUE(sondhelm.trigger("{'URI': <'http://127.0.0.1:9/d'>, 'fileName': <'x.tgz'>}").ok);
    ASSERT_TRUE(sondhelm.waitForSignals(2)) << sondhelm.output();
    ASSERT_EQ(sondhelm.uploader.runs(), 1);
    EXPECT_EQ(sondhelm.uploader.argv(1).at(3), "");
    EXPECT_EQ(sondhelm.output().find("ocpp password"), std::string::npos) << sondhelm.output();
}

TEST_F(SondhelmWithToken, UploadsWithAnEmptyPasswordWhenTheStoreFails)
{
    token.writeDataObject("ocpp", "password", "pw-4711-ocpp");
    token.writePinFile("wrong-pin\n");
    SondhelmProcess sondhelm(bus, tokenEnvironment());
    sondhelm.uploader.exitCodes("0");
    sondhelm.start();
    ASSERT_TRUE(sondhelm.trigger("{'URI': <'http://127.0.0.1:9/d'>, 'fileName': <'x.tgz'>}").ok);
    ASSERT_TRUE(sondhelm.waitForSignals(2)) << sondhelm.output();
    EXPECT_EQ(sondhelm.uploader.argv(1).at(3), "");
    EXPECT_NE(sondhelm.output().find("<7>Exception occured while retrieving the ocpp password: "), std::string::npos)
        << sondhelm.output();
}

}  // namespace

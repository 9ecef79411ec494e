/*
 * Checks how a token is chosen by its label, first the rule that turns the 32-byte field into a
 * comparable text, then the opening of a context on a fake module with several slots. A context
 * that opens must be logged in, and whether it opens or throws, the module must be finalized
 * afterwards.
 */
#include "Pkcs11Context.hpp"

#include "FakeModule.hpp"
#include "Pkcs11/Error.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace sealsmith {
namespace {

CK_TOKEN_INFO withLabel(const std::string& field)
{
    CK_TOKEN_INFO info{};
    std::memset(info.label, ' ', sizeof(info.label));
    // The field has no terminating NUL; a shorter text keeps the blanks behind it, a longer one is
    // cut at 32 bytes.
    std::memcpy(info.label, field.data(), std::min(field.size(), sizeof(info.label)));
    return info;
}

struct LabelCase {
    const char* what;
    std::string field;  // the 32 bytes, blank-padded by withLabel
    std::string label;
};

TEST(TokenLabel, CutsTrailingBlanksUnlessTheLabelIsAllBlanks)
{
    // Texts with a NUL are given with their length, as a plain literal would end there. For "box
    // " before a NUL, the NUL ends the text first and the blanks are cut after that, leaving
    // "box".
    const LabelCase cases[] = {
        {"blank-padded", "sealsmith", "sealsmith"},
        {"leading and inner blanks stay", " seal smith", " seal smith"},
        {"all blanks stay as they are", "", std::string(32, ' ')},
        {"all 32 characters", std::string(32, 'x'), std::string(32, 'x')},
        {"ends at a NUL", std::string("box\0tail", 8), "box"},
        {"NUL after blanks", std::string("box  \0", 6), "box"},
        {"NUL first", std::string("\0box", 4), ""},
    };
    for (const LabelCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.label, comparableTokenLabel(withLabel(c.field)));
    }
}

TEST(Pkcs11Context, OpensTheFirstTokenWhoseLabelMatchesByTheToolsRule)
{
    securestore_test::FakeModule fake;
    fake.addSlot(2, true, "", "1234");  // the label field all blanks
    fake.addSlot(3, true, "web", "1234");
    fake.addSlot(4, true, "web", "1234");
    const Pkcs11::SecureString pin("1234");

    // The slot is compared just for cases that open; the 0 in the others is a filler.
    const struct {
        std::string label;
        CK_RV returnValue;
        CK_SLOT_ID slot;
    } cases[] = {
        {"web", CKR_OK, 3},
        {std::string(32, ' '), CKR_OK, 2},
        {"", CKR_TOKEN_NOT_PRESENT, 0},
        {"web ", CKR_TOKEN_NOT_PRESENT, 0},
        {"WEB", CKR_TOKEN_NOT_PRESENT, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("label \"" + c.label + "\"");
        try {
            const Pkcs11Context context(securestore_test::FakeModule::path(), c.label, pin);
            // Reached when the context opened, so a case that expects an error fails here.
            EXPECT_EQ(c.returnValue, CKR_OK);
            EXPECT_EQ(context.slot(), c.slot);
            EXPECT_TRUE(fake.loggedIn());
        } catch (const Pkcs11::Error& error) {
            EXPECT_EQ(error.returnValue(), c.returnValue);
        }
        // The context was destroyed at the end of the try block, or never completed.
        EXPECT_FALSE(fake.initialized());
    }
}

}  // namespace
}  // namespace sealsmith

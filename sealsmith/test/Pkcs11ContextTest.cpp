#include "Pkcs11Context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace sealsmith {
namespace {

CK_TOKEN_INFO withLabel(const std::string& field)
{
    CK_TOKEN_INFO info{};
    std::memset(info.label, ' ', sizeof(info.label));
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

}  // namespace
}  // namespace sealsmith

/*
 * Runs the export of a certificate and its key against real temporary directories and then looks
 * at contents, modes and the number of entries left. The successful cases cover fresh names, a
 * readable old file and a symlink. The failing ones demand that the earlier state comes back and
 * that the error names the directory.
 */
#include "PemExport.hpp"

#include <TempDirectory.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <system_error>

namespace sealsmith {
namespace {

namespace fs = std::filesystem;

SecretText secret(const std::string& text)
{
    return SecretText(text.begin(), text.end());
}

// Uses lstat, so a symlink is judged itself and not its target. The failure value 0xFFFF has bits
// outside the 07777 mask and so can't equal the mode of an existing file.
unsigned mode(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return 0xFFFF;
    return st.st_mode & 07777;
}

// Sets the umask for one test and restores the old one.
class Umask {
public:
    // umask() returns the mask it replaces; the destructor puts that back even when the test ends
    // early, as the mask belongs to the whole process.
    explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
    ~Umask() { ::umask(previous_); }

private:
    mode_t previous_;
};

TEST(PemExport, WritesBothFilesOwnerOnlyWhateverTheUmask)
{
    testtools::TempDirectory dir("sealsmith-export");
    // A mask of 0 removes no permission bits, so the 0600 found below has to come from the export
    // itself.
    Umask open(0);

    exportPemPair(dir.path(), "nginx-ssl", "CERT PEM\n", secret("KEY PEM\n"));

    // One newline is appended whatever the text ends with, hence the two here and the single one
    // in the next test.
    EXPECT_EQ("CERT PEM\n\n", dir.read("nginx-ssl.cert"));
    EXPECT_EQ("KEY PEM\n\n", dir.read("nginx-ssl.key"));
    EXPECT_EQ(0600u, mode(dir.path("nginx-ssl.cert")));
    EXPECT_EQ(0600u, mode(dir.path("nginx-ssl.key")));
    EXPECT_EQ(2u, dir.entries());
}

TEST(PemExport, ReplacesAWidelyReadableFileAndASymlinkWithoutFollowingIt)
{
    testtools::TempDirectory dir("sealsmith-export");
    testtools::TempDirectory elsewhere("sealsmith-elsewhere");
    dir.write("nginx-ssl.cert", "old cert\n");
    fs::permissions(dir.path("nginx-ssl.cert"), fs::perms(0644));
    const std::string victim = elsewhere.write("victim", "untouched");
    fs::create_symlink(victim, dir.path("nginx-ssl.key"));

    exportPemPair(dir.path(), "nginx-ssl", "new cert", secret("new key"));

    EXPECT_EQ("new cert\n", dir.read("nginx-ssl.cert"));
    EXPECT_EQ(0600u, mode(dir.path("nginx-ssl.cert")));
    EXPECT_FALSE(fs::is_symlink(dir.path("nginx-ssl.key")));
    EXPECT_EQ("new key\n", dir.read("nginx-ssl.key"));
    // Had the key been written through the link, it would have ended up in this file.
    EXPECT_EQ("untouched", elsewhere.read("victim"));
}

struct FailureCase {
    const char* what;
    bool previousPair;
};

TEST(PemExport, KeyThatCannotBePutInPlaceLeavesThePreviousPair)
{
    const FailureCase cases[] = {{"with a previous pair", true}, {"without a previous certificate", false}};
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.what);
        testtools::TempDirectory dir("sealsmith-export");
        if (c.previousPair)
            dir.write("nginx-ssl.cert", "old cert\n");
        // A non-empty directory at the key's name refuses the rename.
        dir.write("nginx-ssl.key/occupied", "x");

        EXPECT_THROW(exportPemPair(dir.path(), "nginx-ssl", "new cert", secret("new key")), std::system_error);

        // The pair changes together or not at all: when the key fails, the certificate has its old
        // text again, or is absent if there was none.
        if (c.previousPair)
            EXPECT_EQ("old cert\n", dir.read("nginx-ssl.cert"));
        else
            EXPECT_FALSE(dir.exists("nginx-ssl.cert"));
        // The occupied directory counts as one entry, the old certificate as the second.
        EXPECT_EQ(c.previousPair ? 2u : 1u, dir.entries()) << "temporary files left behind";
    }
}

TEST(PemExport, MissingDirectoryIsAnErrorNamingIt)
{
    testtools::TempDirectory dir("sealsmith-export");
    try {
        exportPemPair(dir.path("gone"), "nginx-ssl", "cert", secret("key"));
        FAIL() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_NE(std::string::npos, std::string(error.what()).find(dir.path("gone")));
    }
}

}  // namespace
}  // namespace sealsmith

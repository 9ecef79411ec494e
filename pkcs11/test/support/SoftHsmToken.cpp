/*
 * Sets up a private SoftHSM for one test and inspects it from outside with command line tools. The
 * constructor writes the configuration and PIN file, points SOFTHSM2_CONF at the configuration and
 * only then initialises the first token, since softhsm2-util needs that configuration to find the
 * token directory. Reading, listing and planting objects go through pkcs11Tool(), which runs a
 * child process with the same configuration. The environment variable is state of the whole
 * process, so two live objects compete for it and should be destroyed in reverse order of
 * creation.
 */
#include "SoftHsmToken.hpp"

#include "ChildProcess.hpp"

#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace securestore_test {
namespace {

// Joins command, exit status and both output streams into one exception text, such as "pkcs11-tool
// --module ... -> status 1: ...".
std::string describe(const std::vector<std::string>& argv, const testtools::CommandResult& result)
{
    std::string text;
    for (const auto& argument : argv)
        text += argument + " ";
    return text + "-> status " + std::to_string(result.status) + ": " + result.out + result.err;
}

}  // namespace

SoftHsmToken::SoftHsmToken(const std::string& label) : directory_("softhsm"), label_(label)
{
    directory_.write("tokens/.keep", "");
    configFile_ = directory_.write("softhsm2.conf", "directories.tokendir = " + directory_.path("tokens") +
                                                        "\nobjectstore.backend = file\nlog.level = ERROR\n"
                                                        "slots.removable = false\n");
    pinFile_ = directory_.write("token-pin", std::string(userPin) + "\n");
    // The old value is copied because the setenv() below may invalidate the pointer from getenv().
    // The flag tells a variable that was unset from one that was set to an empty text.
    if (const char* previous = std::getenv("SOFTHSM2_CONF")) {
        hadPreviousConfig_ = true;
        previousConfig_ = previous;
    }
    ::setenv("SOFTHSM2_CONF", configFile_.c_str(), 1);
    addToken(label);
}

SoftHsmToken::~SoftHsmToken()
{
    if (hadPreviousConfig_)
        ::setenv("SOFTHSM2_CONF", previousConfig_.c_str(), 1);
    else
        ::unsetenv("SOFTHSM2_CONF");
}

void SoftHsmToken::addToken(const std::string& label) const
{
    // Tokens added later get the same user and SO PIN as the first one; only the label differs.
    const std::vector<std::string> argv{"softhsm2-util", "--init-token", "--free", "--label", label,
                                        "--pin",         userPin,        "--so-pin", soPin};
    const auto result = testtools::runCommand(argv, std::chrono::seconds(20), environment());
    if (result.status != 0)
        throw std::runtime_error(describe(argv, result));
}

std::string SoftHsmToken::modulePath()
{
    return SECURESTORE_SOFTHSM_MODULE;
}

void SoftHsmToken::writePinFile(const std::string& content) const
{
    // Overwrites the file written by the constructor under the same name. The content is taken as
    // it is, without an added line feed.
    directory_.write("token-pin", content);
}

std::map<std::string, std::string> SoftHsmToken::environment() const
{
    return {{"SOFTHSM2_CONF", configFile_}};
}

std::string SoftHsmToken::pkcs11Tool(const std::vector<std::string>& arguments) const
{
    // Selects the token by the label given to the constructor, so objects on tokens added with
    // another label are not reached from here.
    std::vector<std::string> argv{"pkcs11-tool", "--module", modulePath(), "--token-label", label_,
                                  "--login",     "--pin",    userPin};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto result = testtools::runCommand(argv, std::chrono::seconds(20), environment());
    if (result.status != 0)
        throw std::runtime_error(describe(argv, result));
    // Callers parse this text, so error output is left out; it appears only in the exception.
    return result.out;
}

void SoftHsmToken::writeDataObject(const std::string& application, const std::string& label,
                                   const std::string& value) const
{
    const std::string file = directory_.write("object-value", value);
    pkcs11Tool({"--write-object", file, "--type", "data", "--label", label, "--application-label", application,
                "--private"});
}

std::vector<SoftHsmToken::DataObject> SoftHsmToken::dataObjects() const
{
    // Blocks of "Data object <n>" followed by "  label:   'psk'" lines.
    std::vector<DataObject> objects;
    std::istringstream listing(pkcs11Tool({"--list-objects", "--type", "data"}));
    const auto field = [](const std::string& line) {
        // Takes the text after the first colon, drops leading spaces and one pair of quotes: "
        // label:   'psk'" becomes "'psk'" and then "psk". Unquoted text such as the flags passes
        // unchanged, and the size check keeps a lone quote from being treated as a pair.
        std::string value = line.substr(line.find(':') + 1);
        value.erase(0, value.find_first_not_of(' '));
        if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
            value = value.substr(1, value.size() - 2);
        return value;
    };
    for (std::string line; std::getline(listing, line);) {
        // A header line starts a new object, and the field lines after it fill the last one. Lines
        // before the first header must be skipped, because back() on an empty vector is undefined.
        if (line.rfind("Data object", 0) == 0)
            objects.emplace_back();
        else if (objects.empty())
            continue;
        else if (line.rfind("  label:", 0) == 0)
            objects.back().label = field(line);
        else if (line.rfind("  application:", 0) == 0)
            objects.back().application = field(line);
        else if (line.rfind("  flags:", 0) == 0)
            objects.back().flags = field(line);
    }
    return objects;
}

std::string SoftHsmToken::readDataObject(const std::string& application, const std::string& label) const
{
    // The value travels through a file, which keeps it apart from anything the tool prints to its
    // standard output.
    const std::string file = directory_.path("read-value");
    pkcs11Tool({"--read-object", "--type", "data", "--label", label, "--application-label", application,
                "--output-file", file});
    return directory_.read("read-value");
}

}  // namespace securestore_test

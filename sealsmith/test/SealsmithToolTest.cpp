// The sealsmith program on a SoftHSM token, with outside readers: OpenSC's
// pkcs11-tool lists what it left in the token, openssl checks the PEM files
// and the CA certificate read from the token, strace watches how files are
// created.

#include "SealsmithToken.hpp"

#include <ChildProcess.hpp>

#include <botan/data_src.h>
#include <botan/x509cert.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace sealsmith_test {
namespace {

using testtools::CommandResult;

std::string shellQuote(const std::string& text)
{
    std::string quoted = "'";
    for (const char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

class SealsmithTool : public ::testing::Test {
protected:
    std::map<std::string, std::string> environment() const
    {
        std::map<std::string, std::string> environment = token.hsm().environment();
        for (const auto& [name, value] : token.variables)
            environment[name] = value;
        return environment;
    }

    // `sh -c script` with the token's environment; SEALSMITH names the program.
    CommandResult shell(const std::string& script) const
    {
        std::map<std::string, std::string> env = environment();
        env["SEALSMITH"] = SEALSMITH_EXECUTABLE;
        return testtools::runCommand({"sh", "-c", script}, std::chrono::seconds(60), env);
    }

    CommandResult sealsmith(const std::vector<std::string>& prefix = {}) const
    {
        std::vector<std::string> argv = prefix;
        argv.push_back(SEALSMITH_EXECUTABLE);
        return testtools::runCommand(argv, std::chrono::seconds(60), environment());
    }

    std::string openssl(const std::string& arguments) const
    {
        const CommandResult result = shell("cd " + shellQuote(token.runtime().path()) + " && openssl " + arguments);
        EXPECT_EQ(0, result.status) << arguments << ": " << result.err;
        return result.out;
    }

    // The block pkcs11-tool lists for an object of `kind` with `label`.
    static std::string objectBlock(const std::string& listing, const std::string& kind, const std::string& label)
    {
        std::istringstream lines(listing);
        std::vector<std::string> blocks;
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line[0] != ' ')
                blocks.emplace_back();
            if (!blocks.empty())
                blocks.back() += line + "\n";
        }
        for (const std::string& block : blocks) {
            if (block.rfind(kind, 0) == 0 && block.find("label:      " + label + "\n") != std::string::npos)
                return block;
        }
        return {};
    }

    SealsmithToken token;
};

TEST_F(SealsmithTool, OutsideReadersAcceptWhatItWrote)
{
    const CommandResult run = sealsmith();
    ASSERT_EQ(0, run.status) << run.err;
    EXPECT_EQ("", run.out);
    const std::string host = sealsmith::getHostname();

    const std::string listing = token.pkcs11Tool({"--list-objects"});
    for (const char* label : {"nginx-ca", "nginx-ssl"}) {
        SCOPED_TRACE(label);
        EXPECT_NE("", objectBlock(listing, "Public Key Object; EC", label));
        EXPECT_NE("", objectBlock(listing, "Certificate Object; type = X.509 cert", label));
    }
    const std::string caKey = objectBlock(listing, "Private Key Object; EC", "nginx-ca");
    EXPECT_NE(std::string::npos, caKey.find("Access:     sensitive, always sensitive, never extractable")) << caKey;
    const std::string serverKey = objectBlock(listing, "Private Key Object; EC", "nginx-ssl");
    EXPECT_NE(std::string::npos, serverKey.find("Access:     extractable")) << serverKey;

    token.pkcs11Tool({"--read-object", "--type", "cert", "--label", "nginx-ca", "--output-file",
                      token.runtime().path("ca.der")});
    openssl("x509 -inform DER -in ca.der -out ca.pem");
    EXPECT_EQ("nginx-ssl.cert: OK\n", openssl("verify -CAfile ca.pem nginx-ssl.cert"));

    EXPECT_EQ("subject=CN = " + host + " CA, C = DE, O = Kovanta Devices SE\nnotAfter=Dec  1 00:00:00 2037 GMT\n",
              openssl("x509 -in ca.pem -noout -subject -enddate"));
    const std::string caExtensions = openssl("x509 -in ca.pem -noout -ext basicConstraints,subjectAltName");
    EXPECT_NE(std::string::npos, caExtensions.find("CA:TRUE, pathlen:1")) << caExtensions;
    EXPECT_NE(std::string::npos, caExtensions.find("DNS:" + host + ".local, IP Address:172.20.0.1"));

    EXPECT_EQ("subject=CN = " + host + ", C = DE, O = Kovanta Devices SE\n",
              openssl("x509 -in nginx-ssl.cert -noout -subject"));
    const std::string serverExtensions = openssl("x509 -in nginx-ssl.cert -noout -ext basicConstraints,subjectAltName");
    EXPECT_EQ(std::string::npos, serverExtensions.find("CA:TRUE")) << serverExtensions;
    EXPECT_NE(std::string::npos, serverExtensions.find("DNS:" + host + ".local, IP Address:172.20.0.1"));
    Botan::DataSource_Memory serverPem(token.certificateFile());
    const Botan::X509_Certificate server(serverPem);
    EXPECT_EQ(365u * 86400u, server.not_after().time_since_epoch() - server.not_before().time_since_epoch());

    EXPECT_EQ(0u, token.keyFile().rfind("-----BEGIN PRIVATE KEY-----\n", 0));
    EXPECT_EQ(openssl("x509 -in nginx-ssl.cert -noout -pubkey"), openssl("pkey -in nginx-ssl.key -passin pass: -pubout"));

    const auto digest = [&](const std::string& pem) {
        std::string text = openssl("x509 -in " + pem + " -noout -pubkey | openssl pkey -pubin -outform DER | "
                                   "openssl dgst -sha256 -c");
        // "SHA2-256(stdin)= c1:13:..."
        text = text.substr(text.find("= ") + 2);
        text = text.substr(0, text.find('\n'));
        std::transform(text.begin(), text.end(), text.begin(), ::toupper);
        return text;
    };
    EXPECT_EQ(digest("ca.pem"), token.certificates("nginx-ca").at(0).subjectHash);
    EXPECT_EQ(digest("ca.pem"), token.certificates("nginx-ssl").at(0).issuerHash);
    EXPECT_EQ(digest("nginx-ssl.cert"), token.certificates("nginx-ssl").at(0).subjectHash);
}

TEST_F(SealsmithTool, CreatesNoKeyFileReadableByOthersUnderUmask000)
{
    const std::string trace = token.hsm().directory() + "/strace.txt";
    // LeakSanitizer cannot run under ptrace.
    const CommandResult run =
        shell("umask 000 && ASAN_OPTIONS=detect_leaks=0 exec strace -f -qq -y -e trace=open,openat,creat -o " +
              shellQuote(trace) + " \"$SEALSMITH\"");
    ASSERT_EQ(0, run.status) << run.err;

    std::ifstream in(trace);
    int inRuntime = 0;
    int inToken = 0;
    for (std::string line; std::getline(in, line);) {
        // 123 openat(5</dir>, "name", O_WRONLY|O_CREAT|..., 0600) = 6</dir/name>
        const auto end = line.rfind(") = ");
        if (end == std::string::npos || end == 0 || line[end - 1] == '?' ||
            (line.find("O_CREAT") == std::string::npos && line.find(" creat(") == std::string::npos))
            continue;
        const bool runtime = line.find(token.runtime().path()) != std::string::npos;
        const bool tokenFile = line.find(token.hsm().directory() + "/tokens") != std::string::npos;
        if (!runtime && !tokenFile)
            continue;
        inRuntime += runtime;
        inToken += tokenFile;
        const auto modeStart = line.rfind(", ", end) + 2;
        const unsigned mode = std::stoul(line.substr(modeStart, end - modeStart), nullptr, 8);
        EXPECT_EQ(0u, mode & 077) << line;
        if (runtime) {
            EXPECT_NE(std::string::npos, line.find("O_EXCL|O_NOFOLLOW")) << line;
        }
    }
    EXPECT_EQ(2, inRuntime) << "the two temporary files";
    EXPECT_GT(inToken, 0) << "SoftHSM's object files";
}

TEST_F(SealsmithTool, MissingVariableStopsBeforeTheTokenWithItsText)
{
    const CommandResult run = sealsmith({"env", "-u", "RUNTIME_DIRECTORY"});

    EXPECT_EQ(1, run.status);
    EXPECT_EQ("", run.out);
    EXPECT_EQ("Environment variable RUNTIME_DIRECTORY empty!\n", run.err);
    EXPECT_EQ(0u, token.runtime().entries());
}

}  // namespace
}  // namespace sealsmith_test

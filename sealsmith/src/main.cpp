// sealsmith: keeps the web server's CA and server keys and certificates in
// the PKCS#11 token and exports the server's pair for the web server. See
// Run.hpp and the README for the command line and the environment.

#include "Run.hpp"

#include <cstdlib>
#include <iostream>

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    return sealsmith::run(
        arguments, [](const char* name) -> const char* { return std::getenv(name); }, sealsmith::Platform::system(),
        std::cerr);
}

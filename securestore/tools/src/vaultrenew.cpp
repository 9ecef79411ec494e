// vaultrenew: Resets the Wi-Fi pass phrase in the token: "wifi"/"psk" destroyed and created empty.
// Takes no arguments (extra ones are ignored) and reads no environment.

#include "TokenTools.hpp"

#include <exception>
#include <iostream>

int main()
{
    try {
        return vaulttools::runVaultRenew(vaulttools::storeLocation(), std::cout, std::cerr);
    } catch (const std::exception& failure) {
        std::cout.flush();
        std::cerr << "failed: " << failure.what() << std::endl;
        return 1;
    }
}

// vaultread: Prints the OCPP password ("ocpp"/"password") to standard output, raw.
// Takes no arguments (extra ones are ignored) and reads no environment.

#include "TokenTools.hpp"

#include <exception>
#include <iostream>

int main()
{
    try {
        return vaulttools::runStoredValueTool(vaulttools::ocppPasswordTool, vaulttools::storeLocation(), std::cout,
                                              std::cerr);
    } catch (const std::exception& failure) {
        std::cout.flush();
        std::cerr << "failed: " << failure.what() << std::endl;
        return 1;
    }
}

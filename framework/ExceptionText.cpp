/*
 * Rethrows the exception being handled to sort it by type; with none being handled, the bare throw
 * ends the process.
 */
#include "framework/ExceptionText.hpp"

#include <exception>
#include <glibmm/error.h>

namespace framework {

std::string currentExceptionText()
{
    try {
        throw;
    } catch (const Glib::Error& e) {
        return e.what();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace framework

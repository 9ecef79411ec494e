/*
 * Rethrows the exception being handled to sort it by type and return its text.
 */
#include "dbus/ExceptionText.hpp"

#include <exception>
#include <glibmm/error.h>
#include <glibmm/exception.h>

namespace dbus {

std::string currentExceptionText()
{
    try {
        // With no exception being handled, this ends the process through std::terminate.
        throw;
    } catch (const Glib::Exception& e) {  // Glib::Error included
        return e.what();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace dbus

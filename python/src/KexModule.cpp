// Entry point of the Python module "kex": the class "Kex" over one
// power-board command handler.
//
// Failures reach Python through boost.python's own translation:
// Kex::OutOfRange (a std::out_of_range) becomes IndexError, every other
// exception RuntimeError with its text; arguments of a wrong type or count
// are refused with Boost.Python.ArgumentError (a TypeError) before anything
// is sent.
//
// Every method runs with the interpreter lock released, so the script's
// other threads go on while it waits for the board; KexObject serialises the
// calls on one object.

#include "Conversions.hpp"
#include "KexObject.hpp"
#include "ScopedGilRelease.hpp"

#include <boost/python.hpp>

#include <string>

namespace {

using kexpy::KexObject;

// A method of KexObject as boost.python calls it: the arguments are already
// converted, the lock is released for the call and taken back before the
// result is converted or an exception translated.
template <auto Method>
struct WithoutGil;

template <typename Result, typename... Args, Result (KexObject::*Method)(Args...)>
struct WithoutGil<Method> {
    static Result call(KexObject& self, Args... args)
    {
        const kexpy::ScopedGilRelease released;
        return (self.*Method)(args...);
    }
};

}  // namespace

BOOST_PYTHON_MODULE(kex)
{
    namespace bp = boost::python;

    kexpy::registerConversions();

    bp::class_<KexObject, boost::noncopyable>(
        "Kex",
        "A power board on a serial line: Kex(port) opens that device, Kex() /dev/ttymxc2.\n"
        "Every exchange waits at most 2 s. Failures raise RuntimeError, an argument out of\n"
        "range IndexError; the object stays usable.",
        bp::init<std::string>(bp::args("port")))
        .def(bp::init<>())
        .def("getVersionInfo", &WithoutGil<&KexObject::getVersionInfo>::call, bp::args("self"),
             "Sends \"?\"; returns {softwareVersion, systemType, serialNumber, maxAmpere (A), kexRevision}.")
        .def("getBasicInfo", &WithoutGil<&KexObject::getBasicInfo>::call, bp::args("self"),
             "Sends \"getbasicinfo\" without CRC; returns (revision name, CRC enabled).")
        .def("triggerPowerBoardReset", &WithoutGil<&KexObject::triggerPowerBoardReset>::call, bp::args("self"),
             "Sends \"varm_boot\".")
        .def("setLocalCrcUsage", &WithoutGil<&KexObject::setLocalCrcUsage>::call, bp::args("self", "use"),
             "Whether this side adds CRCs to its frames and checks them in replies; sends nothing.")
        .def("enablePowerBoardCrcUsage", &WithoutGil<&KexObject::enablePowerBoardCrcUsage>::call, bp::args("self"),
             "Sends \"crc,1\"; the board uses it from its next boot.")
        .def("disablePowerBoardCrcUsage", &WithoutGil<&KexObject::disablePowerBoardCrcUsage>::call, bp::args("self"),
             "Sends \"crc,0\"; the board uses it from its next boot.")
        .def("setLocalAckUsage", &WithoutGil<&KexObject::setLocalAckUsage>::call, bp::args("self", "use"),
             "Whether this side waits for \"RSP_OK\" after each command; sends nothing.")
        .def("enableAcknowledgment", &WithoutGil<&KexObject::enableAcknowledgment>::call, bp::args("self"),
             "Sends \"ack,1\"; the board uses it from its next boot.")
        .def("disableAcknowledgment", &WithoutGil<&KexObject::disableAcknowledgment>::call, bp::args("self"),
             "Sends \"ack,0\"; the board uses it from its next boot.")
        .def("setStreamedStatusInterval", &WithoutGil<&KexObject::setStreamedStatusInterval>::call, bp::args("self", "seconds"),
             "Sends \"stream\" with 0 (off) to 60 seconds; other values raise IndexError.")
        .def("setComBoardStatus", &WithoutGil<&KexObject::setComBoardStatus>::call, bp::args("self", "bits"),
             "Sends \"comstatus\" with the three lowest bits of the number.");
}

// Entry point of the Python module "kex": the class "Kex" over one
// power-board command handler.
//
// Failures reach Python through boost.python's own translation:
// Kex::OutOfRange (a std::out_of_range) becomes IndexError, every other
// exception RuntimeError with its text; arguments of a wrong type or count
// are refused with Boost.Python.ArgumentError (a TypeError) before anything
// is sent.

#include "Conversions.hpp"
#include "KexObject.hpp"

#include <boost/python.hpp>

#include <string>

BOOST_PYTHON_MODULE(kex)
{
    namespace bp = boost::python;
    using kexpy::KexObject;

    kexpy::registerConversions();

    bp::class_<KexObject, boost::noncopyable>(
        "Kex",
        "A power board on a serial line: Kex(port) opens that device, Kex() /dev/ttymxc2.\n"
        "Every exchange waits at most 2 s. Failures raise RuntimeError, an argument out of\n"
        "range IndexError; the object stays usable.",
        bp::init<std::string>(bp::args("port")))
        .def(bp::init<>())
        .def("getVersionInfo", &KexObject::getVersionInfo, bp::args("self"),
             "Sends \"?\"; returns {softwareVersion, systemType, serialNumber, maxAmpere (A), kexRevision}.")
        .def("getBasicInfo", &KexObject::getBasicInfo, bp::args("self"),
             "Sends \"getbasicinfo\" without CRC; returns (revision name, CRC enabled).")
        .def("triggerPowerBoardReset", &KexObject::triggerPowerBoardReset, bp::args("self"),
             "Sends \"varm_boot\".")
        .def("setLocalCrcUsage", &KexObject::setLocalCrcUsage, bp::args("self", "use"),
             "Whether this side adds CRCs to its frames and checks them in replies; sends nothing.")
        .def("enablePowerBoardCrcUsage", &KexObject::enablePowerBoardCrcUsage, bp::args("self"),
             "Sends \"crc,1\"; the board uses it from its next boot.")
        .def("disablePowerBoardCrcUsage", &KexObject::disablePowerBoardCrcUsage, bp::args("self"),
             "Sends \"crc,0\"; the board uses it from its next boot.")
        .def("setLocalAckUsage", &KexObject::setLocalAckUsage, bp::args("self", "use"),
             "Whether this side waits for \"RSP_OK\" after each command; sends nothing.")
        .def("enableAcknowledgment", &KexObject::enableAcknowledgment, bp::args("self"),
             "Sends \"ack,1\"; the board uses it from its next boot.")
        .def("disableAcknowledgment", &KexObject::disableAcknowledgment, bp::args("self"),
             "Sends \"ack,0\"; the board uses it from its next boot.")
        .def("setStreamedStatusInterval", &KexObject::setStreamedStatusInterval, bp::args("self", "seconds"),
             "Sends \"stream\" with 0 (off) to 60 seconds; other values raise IndexError.")
        .def("setComBoardStatus", &KexObject::setComBoardStatus, bp::args("self", "bits"),
             "Sends \"comstatus\" with the three lowest bits of the number.");
}

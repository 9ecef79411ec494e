/*
 * Turns the command handler's results into Python values through converters registered with
 * boost.python. A record's converter hands its members to a dict or tuple, which looks up their
 * converters at run time. The registrations therefore have to be in place before the first result
 * is converted, while their order among themselves doesn't matter.
 */
#include "Conversions.hpp"

#include <kex/ChargePlatform.hpp>
#include <kex/CommandSet.hpp>
#include <kex/InfoRecords.hpp>
#include <kex/Units.hpp>

#include <boost/python.hpp>

namespace kexpy {

namespace bp = boost::python;

namespace {

// Each converter builds a new reference; boost.python owns it afterwards.
// Members go through bp::object, that is through the registered converters.

struct VersionInfoToPython {
    static PyObject* convert(const Kex::VersionInfo& info)
    {
        bp::dict result;
        result["softwareVersion"] = info.softwareVersion;
        result["systemType"] = info.systemType;
        result["serialNumber"] = info.serialNumber;
        result["maxAmpere"] = info.maxAmpere;
        result["kexRevision"] = info.kexRevision;
        // The local dict drops its reference at the end of the function; the extra one keeps the
        // object alive for the caller.
        return bp::incref(result.ptr());
    }
};

struct BasicInfoToPython {
    static PyObject* convert(const Kex::BasicInfo& info)
    {
        return bp::incref(bp::make_tuple(info.kexRevision, info.crcIsEnabled).ptr());
    }
};

struct EvseSystemTypeToPython {
    static PyObject* convert(Kovanta_ChargePlatform::EvseSystemType type)
    {
        return bp::incref(bp::object(Kex::evseSystemTypeName(type)).ptr());
    }
};

struct KexRevisionToPython {
    static PyObject* convert(Kovanta_ChargePlatform::KexRevision revision)
    {
        return bp::incref(bp::object(Kex::kexRevisionName(revision)).ptr());
    }
};

struct CurrentToPython {
    static PyObject* convert(const Units::Current& current)
    {
        // Dividing by 1000.0 keeps the fraction: 6500 mA gives 6.5. PyFloat_FromDouble already
        // returns a new reference, so no incref is needed.
        return PyFloat_FromDouble(current.value / 1000.0);
    }
};

}  // namespace

void registerConversions()
{
    bp::to_python_converter<Kex::VersionInfo, VersionInfoToPython>();
    bp::to_python_converter<Kex::BasicInfo, BasicInfoToPython>();
    bp::to_python_converter<Kovanta_ChargePlatform::EvseSystemType, EvseSystemTypeToPython>();
    bp::to_python_converter<Kovanta_ChargePlatform::KexRevision, KexRevisionToPython>();
    bp::to_python_converter<Units::Current, CurrentToPython>();
}

}  // namespace kexpy

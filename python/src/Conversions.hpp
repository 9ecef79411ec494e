#pragma once

namespace kexpy {

// Registers the conversions of the handler's results to Python values, in
// this order:
//   Kex::VersionInfo  -> dict {"softwareVersion": str, "systemType": str,
//                        "serialNumber": str, "maxAmpere": float,
//                        "kexRevision": str}, keys inserted in that order
//   Kex::BasicInfo    -> tuple (revision name: str, CS flag: bool)
//   EvseSystemType    -> str, its name in the library's table ("HM", ...)
//   KexRevision       -> str, its name in the library's table ("02D", ...)
//   Units::Current    -> float, amperes (mA / 1000)
// The records convert their members through the same registrations. A
// system type or revision without a name throws Kex::StateUnknown, which
// reaches Python as RuntimeError("state is unknown").
//
// Call once, from the module's initialisation.
void registerConversions();

}  // namespace kexpy

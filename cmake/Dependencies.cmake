# Every outside library comes from Debian 12 packages (scripts/install-deps).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# One Boost for the whole project: the 1.81 series.
set(Boost_NO_WARN_NEW_VERSIONS ON)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS program_options json)

pkg_check_modules(GIOMM REQUIRED IMPORTED_TARGET giomm-2.4 glibmm-2.4 sigc++-2.0)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(MODBUS REQUIRED IMPORTED_TARGET libmodbus)

if(BUILD_TESTING)
  find_package(GTest REQUIRED)
endif()
if(WALLBOX_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

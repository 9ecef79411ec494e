# Where the daemons' bus policies and service units go, and who may call their
# state-changing members besides root.
set(WALLBOX_DBUS_POLICY_DIR "${CMAKE_INSTALL_DATADIR}/dbus-1/system.d"
    CACHE STRING "Install directory of the D-Bus system-bus policies")
set(WALLBOX_SYSTEMD_UNIT_DIR "lib/systemd/system"
    CACHE STRING "Install directory of the systemd service units")
set(WALLBOX_DAEMON_GROUP "evse"
    CACHE STRING "Group of the system's daemons that may call state-changing D-Bus members")
set(WALLBOX_SYSUSERS_DIR "lib/sysusers.d"
    CACHE STRING "Install directory of the sysusers.d file that creates the daemon group")

# The daemon group exists only when something creates it: without it
# dbus-daemon ignores the policies' group rules ("Unknown group") and none of
# the group's members may call anything.
configure_file("${CMAKE_CURRENT_LIST_DIR}/sysusers.conf.in" "${PROJECT_BINARY_DIR}/data/${PROJECT_NAME}.conf" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/data/${PROJECT_NAME}.conf" DESTINATION "${WALLBOX_SYSUSERS_DIR}")

# wallbox_configure_data(<input.in> <output name> <var>) configures a policy or
# unit template (@WALLBOX_DAEMON_GROUP@, @CMAKE_INSTALL_FULL_BINDIR@ ...) into
# the build tree and returns its path in <var>, so tests use the very file that
# gets installed.
function(wallbox_configure_data input output var)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/data/${output}")
  configure_file("${input}" "${out}" @ONLY)
  set(${var} "${out}" PARENT_SCOPE)
endfunction()

# wallbox_install_bus_policy(<configured file>) and
# wallbox_install_unit(<configured file>) install them. A unit also gets the
# test unit_verify_<name>: `systemd-analyze verify` finds nothing to complain
# about in it (testtools/units/verify-unit); unit_verify_forms checks
# verify-unit itself on the forms the units use and on faulty units, and
# install_check_faults check-stage (below) on roots with one fault each.
find_program(WALLBOX_SYSTEMD_ANALYZE systemd-analyze)
if(BUILD_TESTING AND WALLBOX_SYSTEMD_ANALYZE)
  add_test(NAME unit_verify_forms
    COMMAND /usr/bin/python3 "${PROJECT_SOURCE_DIR}/testtools/units/test_verify_unit.py")
  set_tests_properties(unit_verify_forms PROPERTIES ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1" TIMEOUT 120)
  add_test(NAME install_check_faults
    COMMAND /usr/bin/python3 "${PROJECT_SOURCE_DIR}/testtools/units/test_check_stage.py")
  set_tests_properties(install_check_faults PROPERTIES ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1" TIMEOUT 120)
endif()
# Both also note the configured file's path (WALLBOX_BUS_POLICY_FILES,
# WALLBOX_UNIT_FILES) for the test of every daemon's shipped files
# (testtools/policy).
function(wallbox_install_bus_policy file)
  install(FILES "${file}" DESTINATION "${WALLBOX_DBUS_POLICY_DIR}")
  get_filename_component(name "${file}" NAME)
  set_property(GLOBAL APPEND PROPERTY WALLBOX_BUS_POLICIES "${name}")
  set_property(GLOBAL APPEND PROPERTY WALLBOX_BUS_POLICY_FILES "${file}")
endfunction()
function(wallbox_install_unit file)
  install(FILES "${file}" DESTINATION "${WALLBOX_SYSTEMD_UNIT_DIR}")
  get_filename_component(name "${file}" NAME)
  set_property(GLOBAL APPEND PROPERTY WALLBOX_UNITS "${name}")
  set_property(GLOBAL APPEND PROPERTY WALLBOX_UNIT_FILES "${file}")
  if(BUILD_TESTING AND WALLBOX_SYSTEMD_ANALYZE)
    get_filename_component(name "${file}" NAME_WE)
    add_test(NAME unit_verify_${name}
      COMMAND "${PROJECT_SOURCE_DIR}/testtools/units/verify-unit" "${file}")
    set_tests_properties(unit_verify_${name} PROPERTIES TIMEOUT 60)
  endif()
endfunction()

# What an installed tree must hold is written to install-check.txt in the
# build tree once every folder has been read: the prefix, the units and the
# bus policies. testtools/units/check-stage checks a root against it: the
# programs the units start and their libraries, a policy for every bus name,
# the daemon group in a sysusers.d file, the data files of
# testtools/units/runtime-files. The test install_stage installs the tree
# into a temporary root and checks it; scripts/stage checks its root. An
# image is installed with the prefix /usr, where systemd and dbus-daemon look
# (scripts/stage, scripts/test); in a tree with another prefix the test is
# skipped.
function(wallbox_write_install_check)
  get_property(units GLOBAL PROPERTY WALLBOX_UNITS)
  get_property(policies GLOBAL PROPERTY WALLBOX_BUS_POLICIES)
  set(text "prefix ${CMAKE_INSTALL_PREFIX}\n")
  foreach(unit IN LISTS units)
    string(APPEND text "unit ${unit}\n")
  endforeach()
  foreach(policy IN LISTS policies)
    string(APPEND text "policy ${policy}\n")
  endforeach()
  file(WRITE "${PROJECT_BINARY_DIR}/install-check.txt" "${text}")
  if(BUILD_TESTING)
    # cmake --install writes the list of what it installed at the top of the
    # tree, one per component, before the tests move it away: the tests that
    # install this tree take turns (RESOURCE_LOCK), so that none moves
    # another's list.
    add_test(NAME install_stage COMMAND "${PROJECT_SOURCE_DIR}/testtools/units/check-stage" --build "${PROJECT_BINARY_DIR}")
    set_tests_properties(install_stage PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77 RESOURCE_LOCK build_tree_install)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL wallbox_write_install_check)

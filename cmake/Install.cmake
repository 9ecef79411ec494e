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
# about in it (testtools/units/verify-unit).
find_program(WALLBOX_SYSTEMD_ANALYZE systemd-analyze)
function(wallbox_install_bus_policy file)
  install(FILES "${file}" DESTINATION "${WALLBOX_DBUS_POLICY_DIR}")
endfunction()
function(wallbox_install_unit file)
  install(FILES "${file}" DESTINATION "${WALLBOX_SYSTEMD_UNIT_DIR}")
  if(BUILD_TESTING AND WALLBOX_SYSTEMD_ANALYZE)
    get_filename_component(name "${file}" NAME_WE)
    add_test(NAME unit_verify_${name}
      COMMAND "${PROJECT_SOURCE_DIR}/testtools/units/verify-unit" "${file}")
    set_tests_properties(unit_verify_${name} PROPERTIES TIMEOUT 60)
  endif()
endfunction()

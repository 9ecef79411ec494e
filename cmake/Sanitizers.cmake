# WALLBOX_SANITIZE: a comma-separated list handed to -fsanitize, e.g.
# "address,undefined" (the test build) or "thread" (scripts/tsan).
set(WALLBOX_SANITIZE "" CACHE STRING "Sanitizers to build with (address,undefined | thread)")

if(WALLBOX_SANITIZE)
  add_compile_options(-fsanitize=${WALLBOX_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${WALLBOX_SANITIZE})
  if(WALLBOX_SANITIZE MATCHES "thread")
    # GCC warns that ThreadSanitizer does not model the fences in Boost.Asio.
    add_compile_options(-Wno-tsan)
  endif()
  if(WALLBOX_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()

# The margin of the tests' deadlines (testtools/wait/Deadline.hpp): a wait
# for a condition, a program's start or end, a command. A deadline guards
# against a hang and must not judge the machine's speed; a sanitizer build
# runs every program several times slower (ThreadSanitizer most), and a busy
# machine slows it again. So every deadline of the shared test tools, and
# ctest's time-out of each GoogleTest case, grows by this factor: 3 in a
# sanitizer build, 1 in a plain one. A whole number from 1.
if(WALLBOX_SANITIZE)
  set(_wallbox_deadline_scale 3)
else()
  set(_wallbox_deadline_scale 1)
endif()
set(WALLBOX_TEST_DEADLINE_SCALE ${_wallbox_deadline_scale} CACHE STRING
  "Factor of every test deadline (3 in a sanitizer build, 1 in a plain one)")
if(NOT WALLBOX_TEST_DEADLINE_SCALE MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "WALLBOX_TEST_DEADLINE_SCALE must be a whole number from 1, not \"${WALLBOX_TEST_DEADLINE_SCALE}\"")
endif()

# Environment every test runs with, so a sanitizer report fails the test.
# scripts/sanitizer-env exports the same values for ctest as a whole: the
# GoogleTest discovery cannot hand a list of variables to each test.
set(WALLBOX_TEST_ENV
  "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
  "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_SOURCE_DIR}/testtools/bus/tsan.supp"
)

# wallbox_add_gtest(<target>) registers every test of a GoogleTest binary with
# ctest and gives it the sanitizer environment. A parameterised test is named
# by its instance name ("Suite.Test/Name", "Suite.Test/0"), not by its printed
# parameter, which for a struct is a dump of its bytes hundreds of characters
# long.
include(GoogleTest)
function(wallbox_add_gtest target)
  math(EXPR timeout "120 * ${WALLBOX_TEST_DEADLINE_SCALE}")
  gtest_discover_tests(${target}
    NO_PRETTY_VALUES NO_PRETTY_TYPES
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${timeout})
endfunction()

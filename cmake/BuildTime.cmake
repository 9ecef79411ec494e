# What keeps the sanitizer build short: test code without optimisation,
# unity builds (and, off by default, precompiled headers).
# wallbox_build_time_settings() runs once at the end of the top-level
# CMakeLists.txt, when every target exists.
#
# Precompiled headers (WALLBOX_PCH, off by default; scripts/test turns it
# on for its clang tree): every test unit pulls in GoogleTest (some
# GoogleMock) and most of them giomm/glibmm. With it on, every C++ target
# that links GoogleTest (directly or through its libraries) reuses a shared
# precompiled header (GoogleTest or GoogleMock, with giomm and glibmm where
# it links them), built once per header set and code model by a small donor
# target (REUSE_FROM); targets with compile options of their own (the fuzz
# builds) keep compiling without one. With GCC 12 in the sanitizer build,
# loading such a header (80 to 170 MB) costs 1.5 to 2 s of CPU time per
# unit, mostly in the kernel, about what parsing the headers costs: a
# sample of test units took 19% more CPU time with it. clang 14 loads its
# header lazily: the whole test tree took 8% less CPU time with it (1,005 s
# against 1,088 s on three cores). It lets a test source compile that lacks
# an #include, as the unity batches of test code already do; the code that
# ships never uses it.
option(WALLBOX_PCH "Precompile GoogleTest, GoogleMock, giomm and glibmm for the test code" OFF)

# Test code (every target that links GoogleTest: the test programs and their
# support libraries) spends most of its compile time optimising the expanded
# assertion macros. In a Debug build it compiles with -O0; the code under test
# keeps the build's flags (-O0 in scripts/test, -O1 in scripts/tsan).
option(WALLBOX_TEST_CODE_O0 "Compile the test programs and their support libraries with -O0 in Debug builds" ON)
# Their debug information is a sixth of that time again. Without it (-g0) a
# sanitizer report still names the functions of the test code and the lines
# of the code under test, which keeps the build's -g1; a failed assertion
# names its line as before.
option(WALLBOX_TEST_CODE_G0 "Compile the test programs and their support libraries without debug information in Debug builds" ON)

# Every test case runs in a process of its own (gtest_discover_tests), about
# 1,800 starts of a test program per run. A position-independent program of
# the sanitizer build has hundreds of thousands of relocations (a vtable,
# type_info or global descriptor of the sanitizers each), which the loader
# applies at every start: a third of the start of a test program. The test
# programs link as position-dependent executables (-no-pie) instead; what
# they test and the sanitizers they run with stay the same, and the shipped
# programs stay position-independent.
option(WALLBOX_TEST_NO_PIE "Link the test programs as position-dependent executables" ON)
# The tests start the daemons and the test tools about as often again (a
# stack test starts tessard, gatewarden and morvend, and restarts them). In
# the sanitizer build a daemon has as many relocations (tessard 280,000),
# which took a tenth of its start. WALLBOX_NO_PIE (off by default;
# scripts/test turns it on for its clang tree) links every program of the
# tree without PIE; the builds of the image (scripts/stage, and build/gcc
# of scripts/test) and scripts/demo keep them position-independent.
option(WALLBOX_NO_PIE "Link every program of the tree as a position-dependent executable" OFF)

# Unity builds: a target's C++ sources compile in batches, one translation
# unit each, so that a batch parses the headers its files share (GoogleTest,
# GoogleMock, giomm, glibmm, Boost) once instead of once per file; parsing
# them is most of the time of a file of this tree. cmake/unity-batches sorts
# the sources of each target into batches in which no file's file-local
# names (anonymous namespace, static, aliases, macros) meet another file's,
# so that a batch compiles and means what its files mean on their own; a
# file of code under test whose classes use a type of its anonymous
# namespace compiles on its own (GCC would warn about it in a batch). The
# batches are made when CMake configures the tree (scripts/test does each
# time). Test code (WALLBOX_TEST_UNITY, on) batches at most 16 files (about
# 1 GB of memory for the compiler at -O0 with the sanitizers); the code
# under test and the tools (WALLBOX_UNITY) batch a whole target: off by
# default, so that the other builds (scripts/demo, scripts/stage and the
# build/gcc of scripts/test) compile each file of the shipped code on its
# own, as they ship it, and catch a file that lacks an #include;
# scripts/test turns it on for its test tree and for GCC's compile of
# what scripts/tsan compiles (build/gcc-tests). Files that still
# clash in a batch go into WALLBOX_UNITY_ALONE and compile on their own.
option(WALLBOX_TEST_UNITY "Compile the test sources of a target in batches (unity build)" ON)
option(WALLBOX_UNITY "Compile the other C++ sources of a target in batches as well (unity build)" OFF)
# Files that clash in a batch all the same (a clash cmake/unity-batches does
# not see): they compile on their own.
set(WALLBOX_UNITY_ALONE
)
if(BUILD_TESTING)
  add_test(NAME unity_batches COMMAND /usr/bin/python3 "${CMAKE_CURRENT_LIST_DIR}/test_unity_batches.py" -v)
  set_tests_properties(unity_batches PROPERTIES ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1" TIMEOUT 60)
endif()

# Every build-system target of `dir` and its subdirectories.
function(_wallbox_targets_in dir out)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _wallbox_targets_in("${sub}" subtargets)
    list(APPEND targets ${subtargets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Which heavy header sets `target` can see through what it links: sets
# `glib`, `gtest` and `gmock` in the caller to TRUE or FALSE.
function(_wallbox_heavy_links target)
  set(pending ${target})
  set(seen "")
  set(glib FALSE)
  set(gtest FALSE)
  set(gmock FALSE)
  while(pending)
    list(POP_FRONT pending item)
    # $<LINK_ONLY:x> and friends: the name inside the last generator expression.
    string(REGEX REPLACE "^\\$<[A-Z_]+:(.*)>$" "\\1" item "${item}")
    if(item STREQUAL "" OR item MATCHES "[$<>]" OR item IN_LIST seen OR NOT TARGET "${item}")
      continue()
    endif()
    list(APPEND seen "${item}")
    get_target_property(aliased "${item}" ALIASED_TARGET)
    if(aliased)
      list(APPEND pending "${aliased}")
      continue()
    endif()
    if(item STREQUAL "PkgConfig::GIOMM")
      set(glib TRUE)
    elseif(item MATCHES "^GTest::(gmock|gmock_main)$")
      set(gmock TRUE)
      set(gtest TRUE)
    elseif(item MATCHES "^GTest::(gtest|gtest_main|GTest|Main)$")
      set(gtest TRUE)
    endif()
    get_target_property(imported "${item}" IMPORTED)
    get_target_property(type "${item}" TYPE)
    if(NOT imported AND NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links "${item}" LINK_LIBRARIES)
      if(links)
        list(APPEND pending ${links})
      endif()
    endif()
    get_target_property(links "${item}" INTERFACE_LINK_LIBRARIES)
    if(links)
      list(APPEND pending ${links})
    endif()
  endwhile()
  set(glib ${glib} PARENT_SCOPE)
  set(gtest ${gtest} PARENT_SCOPE)
  set(gmock ${gmock} PARENT_SCOPE)
endfunction()

# The donor of header set `set` (gtest, gmock, glib_gtest, glib_gmock)
# for code model `model` (pic: libraries, pie: executables); made on first use.
function(_wallbox_pch_donor set model out)
  set(donor wallbox_pch_${set}_${model})
  if(NOT TARGET ${donor})
    set(stub "${CMAKE_BINARY_DIR}/wallbox_pch/${donor}.cpp")
    file(CONFIGURE OUTPUT "${stub}" CONTENT "// Compiles the precompiled header of ${donor}.\n")
    add_library(${donor} OBJECT EXCLUDE_FROM_ALL "${stub}")
    set(headers <algorithm> <chrono> <functional> <map> <memory> <string> <vector>)
    if(set MATCHES "glib")
      target_link_libraries(${donor} PRIVATE PkgConfig::GIOMM)
      list(APPEND headers <glibmm.h> <giomm.h>)
    endif()
    if(set MATCHES "gmock")
      target_link_libraries(${donor} PRIVATE GTest::gmock)
      list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
    elseif(set MATCHES "gtest")
      target_link_libraries(${donor} PRIVATE GTest::gtest)
      list(APPEND headers <gtest/gtest.h>)
    endif()
    if(WALLBOX_TEST_CODE_O0)
      target_compile_options(${donor} PRIVATE $<$<CONFIG:Debug>:-O0>)
    endif()
    if(model STREQUAL "pie")
      # Executables compile with -fPIE; a header precompiled with -fPIC does
      # not fit them.
      set_target_properties(${donor} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
      target_compile_options(${donor} PRIVATE -fPIE)
    endif()
    list(TRANSFORM headers PREPEND "$<$<COMPILE_LANGUAGE:CXX>:")
    list(TRANSFORM headers APPEND ">")
    target_precompile_headers(${donor} PRIVATE ${headers})
  endif()
  set(${out} ${donor} PARENT_SCOPE)
endfunction()

# Unity builds of the targets of `requests` (one line per target, see
# cmake/unity-batches): each source joins the batch that the script gives
# it, one that has none compiles on its own.
function(_wallbox_unity_batches requests)
  set(dir "${CMAKE_BINARY_DIR}/wallbox_unity")
  file(WRITE "${dir}/requests.txt" "${requests}")
  execute_process(
    COMMAND "${CMAKE_SOURCE_DIR}/cmake/unity-batches" "${dir}/requests.txt" "${dir}/batches.txt"
    COMMAND_ERROR_IS_FATAL ANY)
  file(STRINGS "${dir}/batches.txt" lines)
  set(done "")
  foreach(line IN LISTS lines)
    string(REPLACE "\t" ";" fields "${line}")
    list(GET fields 0 target)
    list(GET fields 1 source)
    list(GET fields 2 batch)
    if(NOT target IN_LIST done)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
      list(APPEND done ${target})
    endif()
    if(NOT batch STREQUAL "-")
      set_source_files_properties("${source}" TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP "${target}_${batch}")
    endif()
  endforeach()
endfunction()

function(wallbox_build_time_settings)
  set(requests "")
  get_property(common_options DIRECTORY "${CMAKE_SOURCE_DIR}" PROPERTY COMPILE_OPTIONS)
  _wallbox_targets_in("${CMAKE_SOURCE_DIR}" targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$"
       OR target MATCHES "^wallbox_pch_")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
    get_target_property(options ${target} COMPILE_OPTIONS)
    get_target_property(pic ${target} POSITION_INDEPENDENT_CODE)
    if(WALLBOX_NO_PIE AND type STREQUAL "EXECUTABLE" AND pic)
      target_link_options(${target} PRIVATE -no-pie)
    endif()
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    if(NOT sources OR NOT options STREQUAL common_options OR NOT pic OR own OR reused)
      continue()
    endif()
    _wallbox_heavy_links(${target})
    if(gtest AND WALLBOX_TEST_NO_PIE AND NOT WALLBOX_NO_PIE AND type STREQUAL "EXECUTABLE")
      target_link_options(${target} PRIVATE -no-pie)
    endif()
    if(gtest AND WALLBOX_TEST_CODE_O0)
      target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:-O0>)
    endif()
    if(gtest AND WALLBOX_TEST_CODE_G0)
      target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:-g0>)
    endif()
    get_target_property(c_sources ${target} SOURCES)
    list(FILTER c_sources INCLUDE REGEX "\\.c$")
    set(limit "")
    if(gtest AND WALLBOX_TEST_UNITY)
      set(limit 16)
      set(test_code 1)
      # A fixture in an anonymous namespace is the base of the test classes
      # of its file; in a batch the file is no longer the main file, which
      # GCC would warn about.
      target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    elseif(NOT gtest AND WALLBOX_UNITY AND NOT c_sources)
      set(limit 0)
      set(test_code 0)
    endif()
    if(NOT limit STREQUAL "")
      get_target_property(source_dir ${target} SOURCE_DIR)
      set(batched "")
      foreach(source IN LISTS sources)
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${source_dir}" NORMALIZE OUTPUT_VARIABLE path)
        file(RELATIVE_PATH relative "${CMAKE_SOURCE_DIR}" "${path}")
        if(NOT relative IN_LIST WALLBOX_UNITY_ALONE)
          list(APPEND batched "${path}")
        endif()
      endforeach()
      list(LENGTH batched count)
      if(count GREATER 1)
        list(JOIN batched "\t" batched)
        string(APPEND requests "${target}\t${limit}\t${test_code}\t${batched}\n")
      endif()
    endif()
    if(NOT WALLBOX_PCH)
      continue()
    endif()
    if(NOT gtest)
      continue()
    endif()
    set(set "")
    if(glib)
      list(APPEND set glib)
    endif()
    if(gmock)
      list(APPEND set gmock)
    else()
      list(APPEND set gtest)
    endif()
    list(JOIN set "_" set)
    if(type STREQUAL "EXECUTABLE")
      _wallbox_pch_donor(${set} pie donor)
    else()
      _wallbox_pch_donor(${set} pic donor)
    endif()
    target_precompile_headers(${target} REUSE_FROM ${donor})
  endforeach()
  if(requests)
    _wallbox_unity_batches("${requests}")
  endif()
endfunction()

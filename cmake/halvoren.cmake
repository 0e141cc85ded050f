# Unity builds (HALVOREN_UNITY_BUILD): CMake compiles each target's sources in batches, one
# translation unit of at most HALVOREN_UNITY_BATCH files each, so the headers they share are
# parsed, and the templates they share instantiated, once per batch instead of once per file:
# a clean build takes far less CPU. On by default, off under ccache: there one edited file would
# recompile its whole batch, and the generated batch sources name absolute paths, so build
# folders could not share objects.
#
# A new source file joins a batch by being listed in its target's SOURCES; nothing else. The
# files of one batch are one translation unit, so their file-local names (anonymous-namespace
# helpers and constants, static functions, namespace-scope aliases and using-directives, macros)
# must not clash with those of the files before them. If a new file collides ("redefinition
# of", "is ambiguous", "conflicts with a previous declaration"), rename its file-local name when
# that is a small change, or list the file in cmake/unity_exclusions.cmake: it then keeps a
# translation unit of its own. Beware of a file-local overload that a later file of the batch
# could call instead of its own: give helpers names that say what they do. Files with compile
# options of their own (the AVX2/AVX-512 kernels) stay out by themselves. To check a change
# against every order of batches at once, build with one batch per target:
#   cmake -B build-unity -DHALVOREN_UNITY_BUILD=ON -DHALVOREN_UNITY_BATCH=1000
# Unity batches and precompiled headers are for clean builds: under ccache they default off.
set(halvoren_clean_build_default ON)
if("${CMAKE_CXX_COMPILER_LAUNCHER};${CMAKE_CXX_COMPILER}" MATCHES "ccache")
  set(halvoren_clean_build_default OFF)
endif()
option(HALVOREN_UNITY_BUILD "Compile each target's sources in batches (unity build)" ${halvoren_clean_build_default})
set(HALVOREN_UNITY_BATCH 16 CACHE STRING "Largest number of source files in one unity batch")
set(CMAKE_UNITY_BUILD ${HALVOREN_UNITY_BUILD})
set(CMAKE_UNITY_BUILD_BATCH_SIZE ${HALVOREN_UNITY_BATCH})
if(HALVOREN_UNITY_BUILD)
  # A source included into a batch counts as a header to GCC, which then warns that a type of
  # its own uses one of its anonymous-namespace types; within one source that is harmless.
  add_compile_options(-Wno-subobject-linkage)
endif()

# Splits a target's sources into batches of equal size (at most HALVOREN_UNITY_BATCH), so no
# batch is left much longer than the others to finish alone at the end of a build.
function(halvoren_unity_batches target)
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
  list(LENGTH sources count)
  if(count GREATER 0)
    math(EXPR batches "(${count} + ${HALVOREN_UNITY_BATCH} - 1) / ${HALVOREN_UNITY_BATCH}")
    math(EXPR size "(${count} + ${batches} - 1) / ${batches}")
    set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE ${size})
  endif()
endfunction()

# With HALVOREN_LIBRARY_PCH every library reuses one precompiled set of the standard headers
# and fmt that most of its sources include (halvoren_library_pch). Off by default under ccache,
# like HALVOREN_TEST_PCH below. The kernels built for other instruction sets parse their own.
option(HALVOREN_LIBRARY_PCH "Precompile the standard headers the libraries include" ${halvoren_clean_build_default})
if(HALVOREN_LIBRARY_PCH)
  set(halvoren_pch_source ${CMAKE_BINARY_DIR}/halvoren_library_pch.cpp)
  file(CONFIGURE OUTPUT ${halvoren_pch_source} CONTENT "// Builds the libraries' precompiled header.\n")
  add_library(halvoren_library_pch OBJECT ${halvoren_pch_source})
  target_link_libraries(halvoren_library_pch PUBLIC fmt::fmt)
  # Compiled with -pthread, as the libraries using GTK and poppler are (_REENTRANT).
  target_compile_options(halvoren_library_pch PUBLIC -pthread)
  target_precompile_headers(halvoren_library_pch PRIVATE
    <algorithm> <array> <atomic> <bit> <charconv> <chrono> <cmath> <cstddef> <cstdint> <cstdio>
    <cstdlib> <cstring> <deque> <expected> <functional> <limits> <map> <memory> <mutex>
    <optional> <set> <span> <string> <string_view> <unordered_map> <unordered_set> <utility>
    <variant> <vector> <fmt/format.h>)
endif()

# halvoren_library(<target> [OBJECT] SOURCES ... [AVX2_SOURCES ...] [AVX512_SOURCES ...]
#                   [AVX512VBMI_SOURCES ...] [DEPS ...])
#   One static library per folder; an OBJECT folder is a part of a library that links it
#   (the parts call each other both ways: one archive resolves that in any order).
#   AVX2_SOURCES are compiled for AVX2/FMA/F16C, AVX512_SOURCES for those plus AVX-512
#   F/BW/VL/DQ, AVX512VBMI_SOURCES also for VBMI; everything else stays baseline x86-64 and
#   picks kernels at run time.
function(halvoren_library target)
  cmake_parse_arguments(ARG "OBJECT" "" "SOURCES;AVX2_SOURCES;AVX512_SOURCES;AVX512VBMI_SOURCES;DEPS" ${ARGN})
  if(ARG_OBJECT)
    set(kind OBJECT)
  else()
    set(kind STATIC)
  endif()
  add_library(${target} ${kind} ${ARG_SOURCES} ${ARG_AVX2_SOURCES} ${ARG_AVX512_SOURCES} ${ARG_AVX512VBMI_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  if(ARG_AVX2_SOURCES)
    set_source_files_properties(${ARG_AVX2_SOURCES} PROPERTIES COMPILE_OPTIONS "-mavx2;-mfma;-mf16c")
  endif()
  if(ARG_AVX512_SOURCES)
    set_source_files_properties(${ARG_AVX512_SOURCES} PROPERTIES COMPILE_OPTIONS
      "-mavx2;-mfma;-mf16c;-mavx512f;-mavx512bw;-mavx512vl;-mavx512dq")
  endif()
  if(ARG_AVX512VBMI_SOURCES)
    set_source_files_properties(${ARG_AVX512VBMI_SOURCES} PROPERTIES COMPILE_OPTIONS
      "-mavx2;-mfma;-mf16c;-mavx512f;-mavx512bw;-mavx512vl;-mavx512dq;-mavx512vbmi")
  endif()
  if(ARG_DEPS)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  endif()
  if(HALVOREN_LIBRARY_PCH)
    # The header brings fmt and -pthread with their settings (FMT_SHARED, _REENTRANT): every
    # library then compiles with them.
    target_link_libraries(${target} PRIVATE fmt::fmt)
    target_compile_options(${target} PRIVATE -pthread)
    target_precompile_headers(${target} REUSE_FROM halvoren_library_pch)
    set_source_files_properties(${ARG_AVX2_SOURCES} ${ARG_AVX512_SOURCES} ${ARG_AVX512VBMI_SOURCES}
      PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
  halvoren_unity_batches(${target})
endfunction()

# halvoren_test(<label> SOURCES ... [DEPS ...] [LAUNCHER <command>])
#   One GoogleTest executable per module. Each test case becomes its own ctest entry
#   ("<label>.Suite.Case") labelled <label>, so ctest -j spreads the slow cases and
#   ctest -L <label> runs one module. More labels: the folder's LABELS property.
#   LAUNCHER runs the executable, for listing and for every case (e.g. in a private X
#   session). Each program runs under a private HOME (tests/support/private_home.cpp).
include(GoogleTest)

# Test programs build their own code at HALVOREN_TEST_OPTIMIZE (the code under test keeps
# the build type's level): it is checks and fixtures, and most of the build's time. With
# HALVOREN_TEST_PCH every test program reuses one precompiled tests/support/test_pch.h. It
# is off by default under ccache: a precompiled header differs from build to build, so
# objects compiled with it would never be shared between build folders.
set(HALVOREN_TEST_OPTIMIZE "-O1" CACHE STRING "Optimisation of test code in optimised builds (empty: the build type's)")
option(HALVOREN_TEST_PCH "Precompile the headers every test program includes" ${halvoren_clean_build_default})

# The compile settings every test program shares (also the precompiled header's own).
function(halvoren_test_options target)
  if(HALVOREN_TEST_OPTIMIZE AND CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$")
    target_compile_options(${target} PRIVATE ${HALVOREN_TEST_OPTIMIZE})
  endif()
  target_compile_definitions(${target} PRIVATE HALVOREN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(HALVOREN_TEST_PCH)
    # What the header was built with, for every user: GoogleTest's settings and -pthread
    # (the studio's GTK brings _REENTRANT).
    target_link_libraries(${target} PRIVATE GTest::gtest)
    target_compile_options(${target} PRIVATE -pthread)
    if(target STREQUAL "halvoren_test_pch")
      target_precompile_headers(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/test_pch.h)
    else()
      target_precompile_headers(${target} REUSE_FROM halvoren_test_pch)
    endif()
  endif()
endfunction()

function(halvoren_test label)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LAUNCHER" ${ARGN})
  set(target ${label}_tests)
  add_executable(${target} ${ARG_SOURCES})
  if(ARG_LAUNCHER)
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${ARG_LAUNCHER}")
  endif()
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} halvoren_test_support halvoren_private_home GTest::gtest
    GTest::gmock GTest::gtest_main)
  halvoren_test_options(${target})
  halvoren_unity_batches(${target})
  gtest_discover_tests(${target}
    TEST_PREFIX "${label}."
    EXTRA_ARGS --gtest_brief=1
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${label} ENVIRONMENT "HALVOREN_SHARED_DIR=${HALVOREN_SHARED_DIR}")
endfunction()

# halvoren_bench(<name> SOURCES ... [DEPS ...])
function(halvoren_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;AVX2_SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${ARG_AVX2_SOURCES})
  if(ARG_AVX2_SOURCES)
    set_source_files_properties(${ARG_AVX2_SOURCES} PROPERTIES COMPILE_OPTIONS "-mavx2;-mfma;-mf16c")
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

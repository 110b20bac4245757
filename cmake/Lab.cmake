# Build helpers shared by every package directory (the last three are described in more
# detail above their definitions):
#
#   lab_setup_toolchain()
#     Warnings (-Wall -Wextra -Wshadow, -Werror with LAB_WERROR, -Wthread-safety with Clang), debug
#     information, and the sanitizer flags LAB_SANITIZE asks for. Called once, at the top.
#   lab_sanitizer_dependencies()
#     For LAB_SANITIZE trees: GoogleTest built from Debian's sources and fmt's compiled part,
#     both with the tree's flags, under the usual target names.
#   lab_library(NAME name SRCS a.cc b.cc [DEPS lib ...] [PRIVATE_DEPS lib ...] [TESTONLY])
#     One static library per package directory. DEPS are the libraries its headers include
#     (public), PRIVATE_DEPS those only its sources use. A TESTONLY library (harness,
#     scaffolding, checking code) may be linked only by tests and by other TESTONLY libraries:
#     once every folder is read, configuring fails if a library that is not TESTONLY links one,
#     directly or through other targets (lab_check_shipped_dependencies).
#   lab_test(NAME name SRCS x_test.cc DEPS lib ... [LABELS l ...] [TIMEOUT s] [ARGS a ...]
#            [REAL_TIME] [COST s])
#     One GoogleTest executable per test file, registered with CTest (label unit and LABELS,
#     LAB_TEST_PREFIX before its name, ARGS on its command line, TIMEOUT 600 s by default),
#     reading the headers every test reads precompiled where LAB_TEST_PCH is on. A REAL_TIME
#     run is registered only where LAB_REAL_TIME_RUNS is on; COST (seconds) lets CTest start
#     the long runs first in a tree that has not run its tests yet.
#   lab_benchmark(NAME name SRCS x_bench.cc DEPS lib ...)
#     One Google Benchmark executable (not a CTest test); nothing when Google Benchmark is not
#     found.
#   lab_raft_implementation(NAME name SRCS a.cc ... REGISTRATION register.cc
#                           [DEPS lib ...] [PRIVATE_DEPS lib ...] [TESTONLY])
#     A Raft peer's library and its registration, which every program linking the library (and
#     raft_implementations, which the suites and benches link) carries.
#   lab_patched_source(OUT_VAR NAME variant SOURCE file PATCHES p.patch ...)
#     A copy of one source with patches applied, for a test-only build of a peer.
#   lab_sim_suite_tests(PROGRAM name ...)
#     A suite program's runs in the simulated mode and its determinism check, under both
#     scheduling strategies (label sim).

macro(lab_setup_toolchain)
  # Debug information is kept whole (stacks, the sanitizers' reports and gdb read it) but
  # compressed in objects and programs (-gz): a tree takes half the disk, for no build time.
  add_compile_options(-Wall -Wextra -Wshadow -Wno-missing-field-initializers -g -gz)
  # Every frame of ours touches each page it takes as it grows, so that a simulated thread's
  # overflow faults in the guard region below its stack instead of jumping it (util/sim/sim.h).
  add_compile_options(-fstack-clash-protection)
  add_link_options(-gz)
  # LLVM's lld links a test program in about 40 % of GNU ld's time (debug sections compressed
  # alike), with GCC and Clang; without it installed, the compiler's own linker.
  if(LAB_LINKER)
    find_program(LAB_LINKER_PROGRAM ld.${LAB_LINKER})
    if(LAB_LINKER_PROGRAM)
      add_link_options(-fuse-ld=${LAB_LINKER})
    else()
      message(WARNING "ld.${LAB_LINKER} not found (tools/setup.sh installs lld): linking with the compiler's own linker")
    endif()
  endif()
  if(LAB_WERROR)
    add_compile_options(-Werror)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options(-Wthread-safety)
  endif()
  if(LAB_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
  elseif(LAB_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
  endif()
endmacro()

# Records LAB_TESTONLY and LAB_LIBRARY on the target, for lab_check_shipped_dependencies.
function(lab_library)
  cmake_parse_arguments(L "TESTONLY" "NAME" "SRCS;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${L_NAME} STATIC ${L_SRCS})
  # Compiled as one source of up to eight (LAB_UNITY): the headers they share are read and
  # their templates instantiated once, a third of the time of the sources one by one. Two
  # sources that define one name in their anonymous namespaces collide there: one of them is
  # then compiled alone (SKIP_UNITY_BUILD_INCLUSION, as in models1/).
  list(LENGTH L_SRCS _count)
  if(LAB_UNITY AND _count GREATER 1)
    set_target_properties(${L_NAME} PROPERTIES UNITY_BUILD ON)
  endif()
  # Sources include each other by their path from the top of the tree ("labrpc/labrpc.h").
  target_include_directories(${L_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${L_NAME} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
  set_target_properties(${L_NAME} PROPERTIES LAB_TESTONLY "${L_TESTONLY}" LAB_LIBRARY TRUE)
endfunction()

# What ships never depends on what only tests use. Checked once, when the top directory has
# been read (so every folder's targets and links exist, whatever the order of the folders):
# every library of lab_library that is not TESTONLY, with everything it links, directly or
# through other targets.
function(lab_check_shipped_dependencies)
  lab_directory_targets(_targets ${CMAKE_SOURCE_DIR})
  foreach(_t IN LISTS _targets)
    get_target_property(_is_lab ${_t} LAB_LIBRARY)
    get_target_property(_testonly ${_t} LAB_TESTONLY)
    if(_is_lab AND NOT _testonly)
      set(_seen)
      lab_find_testonly_dependency(${_t} "" _found)
      if(_found)
        list(POP_BACK _found _dep)
        set(_through)
        if(_found)
          list(JOIN _found ", " _path)
          set(_through " (through ${_path})")
        endif()
        message(FATAL_ERROR "${_t} depends on the test-only library ${_dep}${_through}; mark it TESTONLY or drop the dependency")
      endif()
    endif()
  endforeach()
endfunction()

# The targets of a directory and of every directory below it.
function(lab_directory_targets out dir)
  get_property(_mine DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_sub IN LISTS _subdirs)
    lab_directory_targets(_below ${_sub})
    list(APPEND _mine ${_below})
  endforeach()
  set(${out} ${_mine} PARENT_SCOPE)
endfunction()

# Depth-first through what target links (its own and its interface's link libraries): the
# chain of targets below target that ends at the first TESTONLY one, or empty. Uses and extends
# the caller's _seen list.
function(lab_find_testonly_dependency target chain out)
  get_target_property(_type ${target} TYPE)
  get_target_property(_imported ${target} IMPORTED)
  set(_links)
  if(NOT _type STREQUAL "INTERFACE_LIBRARY" AND NOT _imported)
    get_target_property(_own ${target} LINK_LIBRARIES)
    if(_own)
      list(APPEND _links ${_own})
    endif()
  endif()
  get_target_property(_iface ${target} INTERFACE_LINK_LIBRARIES)
  if(_iface)
    list(APPEND _links ${_iface})
  endif()
  foreach(_item IN LISTS _links)
    # Links made from another folder carry "::@(dir)" markers; $<LINK_ONLY:x> and
    # $<TARGET_OBJECTS:x> name the target x.
    if(_item MATCHES "^::@")
      continue()
    endif()
    if(_item MATCHES "^\\$<(LINK_ONLY|TARGET_OBJECTS):([^>]+)>$")
      set(_item ${CMAKE_MATCH_2})
    endif()
    if(NOT TARGET ${_item} OR _item IN_LIST _seen)
      continue()
    endif()
    list(APPEND _seen ${_item})
    set(_seen ${_seen} PARENT_SCOPE)
    get_target_property(_real ${_item} ALIASED_TARGET)
    if(NOT _real)
      set(_real ${_item})
    endif()
    get_target_property(_dep_testonly ${_real} LAB_TESTONLY)
    if(_dep_testonly)
      set(${out} ${chain} ${_item} PARENT_SCOPE)
      return()
    endif()
    lab_find_testonly_dependency(${_real} "${chain};${_item}" _found)
    set(_seen ${_seen} PARENT_SCOPE)
    if(_found)
      set(${out} ${_found} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL lab_check_shipped_dependencies)

# The headers every test program reads, precompiled once for the tree (LAB_TEST_PCH): the
# test frameworks, fmt, Boost.Describe and the standard headers most tests include. A test's
# options must be those of lab_test_pch (its macros may add to them): Clang refuses a
# precompiled header made with other options.
function(_lab_test_pch)
  if(TARGET lab_test_pch)
    return()
  endif()
  add_library(lab_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/test_pch.cc)
  target_link_libraries(lab_test_pch PRIVATE GTest::gtest GTest::gmock fmt::fmt Boost::headers)
  target_precompile_headers(lab_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <fmt/format.h> <boost/describe.hpp>
    <algorithm> <atomic> <chrono> <functional> <map> <memory> <optional> <set> <string>
    <string_view> <thread> <utility> <vector>)
  set_target_properties(lab_test_pch PROPERTIES LAB_TESTONLY TRUE)
endfunction()

# REAL_TIME: the run spends its time waiting on real timers; the program is built in every
# tree, for its runs on simulated time. COST: CTest runs the costliest tests first, from its own
# measures once a tree has run its tests, and from this before.
function(lab_test)
  cmake_parse_arguments(L "REAL_TIME" "NAME;TIMEOUT;COST" "SRCS;DEPS;LABELS;ARGS" ${ARGN})
  add_executable(${L_NAME} ${L_SRCS})
  target_link_libraries(${L_NAME} PRIVATE ${L_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(LAB_TEST_PCH)
    _lab_test_pch()
    target_precompile_headers(${L_NAME} REUSE_FROM lab_test_pch)
  endif()
  if(L_REAL_TIME AND NOT LAB_REAL_TIME_RUNS)
    return()
  endif()
  add_test(NAME ${LAB_TEST_PREFIX}${L_NAME} COMMAND ${L_NAME} ${L_ARGS})
  if(NOT L_TIMEOUT)
    set(L_TIMEOUT 600)
  endif()
  set_tests_properties(${LAB_TEST_PREFIX}${L_NAME} PROPERTIES TIMEOUT ${L_TIMEOUT} LABELS "unit;${L_LABELS}")
  if(L_COST)
    set_tests_properties(${LAB_TEST_PREFIX}${L_NAME} PROPERTIES COST ${L_COST})
  endif()
endfunction()

function(lab_benchmark)
  cmake_parse_arguments(L "" "NAME" "SRCS;DEPS" ${ARGN})
  if(NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${L_NAME} ${L_SRCS})
  target_link_libraries(${L_NAME} PRIVATE ${L_DEPS} benchmark::benchmark)
endfunction()

# For LAB_SANITIZE trees: GoogleTest from /usr/src/googletest compiled with the sanitizer flags
# (under the GTest:: names find_package would give), and fmt::fmt as fmt's compiled part
# compiled likewise (cmake/fmt_instrumented.cc), so that no uninstrumented code runs on a
# test's path.
macro(lab_sanitizer_dependencies)
  set(LAB_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH "GoogleTest sources for sanitizer trees")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${LAB_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(lib gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
  add_library(fmt_instrumented STATIC ${PROJECT_SOURCE_DIR}/cmake/fmt_instrumented.cc)
  add_library(fmt::fmt ALIAS fmt_instrumented)
endmacro()

# A Raft implementation: its library, plus the source file holding its one
# RAFTAPI_REGISTER_IMPLEMENTATION line. The registration is linked as an object file into
# every program that links the library (a static library would leave it out, since nothing
# refers to it), and the library joins raft_implementations (an interface library declared in
# raftapi/), which the suites, the Raft bench and the RSM benchmark link to run any of them.
#
#   lab_raft_implementation(NAME name SRCS a.cc ... REGISTRATION register.cc
#                           [DEPS lib ...] [PRIVATE_DEPS lib ...] [TESTONLY])
function(lab_raft_implementation)
  cmake_parse_arguments(L "TESTONLY" "NAME;REGISTRATION" "SRCS;DEPS;PRIVATE_DEPS" ${ARGN})
  if(L_TESTONLY)
    set(_testonly TESTONLY)
  endif()
  lab_library(NAME ${L_NAME} SRCS ${L_SRCS} DEPS raftapi ${L_DEPS} PRIVATE_DEPS ${L_PRIVATE_DEPS} ${_testonly})
  add_library(${L_NAME}_registration OBJECT ${L_REGISTRATION})
  target_link_libraries(${L_NAME}_registration PRIVATE raftapi)
  target_link_libraries(${L_NAME} INTERFACE $<TARGET_OBJECTS:${L_NAME}_registration>)
  target_link_libraries(raft_implementations INTERFACE ${L_NAME})
endfunction()

#   lab_patched_source(OUT_VAR NAME variant SOURCE file PATCHES p.patch ...)
#     A copy of one source with the patches (diff -u, paths from the top of the tree after a/
#     and b/) applied in order at build time by planted/apply.sh, written under the build tree
#     below NAME, for a test-only library that builds a deliberately broken peer, or another
#     correct one (the peer's own sources stay as they are). Each patch applies exactly or the
#     build fails, naming the patch, its hunk that no longer applies and the command that
#     refreshes it (planted/refresh.sh PATCH...), so a variant never silently turns into the
#     real peer. Configuring fails if a patch edits any other file.
function(lab_patched_source out)
  cmake_parse_arguments(V "" "NAME;SOURCE" "PATCHES" ${ARGN})
  get_filename_component(_src ${V_SOURCE} ABSOLUTE)
  file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${_src})
  set(_patches)
  foreach(_patch IN LISTS V_PATCHES)
    get_filename_component(_abs ${_patch} ABSOLUTE)
    file(STRINGS ${_abs} _targets REGEX "^\\+\\+\\+ b/")
    list(TRANSFORM _targets REPLACE "^\\+\\+\\+ b/([^ \t]+).*" "\\1")
    list(REMOVE_DUPLICATES _targets)
    if(NOT _targets STREQUAL _rel)
      message(FATAL_ERROR "${V_NAME}: ${_patch} edits \"${_targets}\", not ${_rel} alone")
    endif()
    list(APPEND _patches ${_abs})
  endforeach()
  set(_copy ${CMAKE_CURRENT_BINARY_DIR}/${V_NAME}/${_rel})
  set(_apply ${PROJECT_SOURCE_DIR}/planted/apply.sh)
  add_custom_command(OUTPUT ${_copy}
    COMMAND ${_apply} ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/${V_NAME} ${_patches}
    DEPENDS ${_src} ${_patches} ${_apply}
    COMMENT "Applying the ${V_NAME} patches to ${_rel}"
    VERBATIM)
  # A patch that starts to edit another file must fail the configuration.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_patches})
  set(${out} ${_copy} PARENT_SCOPE)
endfunction()

# A suite program's runs in the simulated mode, registered with CTest (label sim), with every
# registered Raft implementation (the names its REGISTRATION file gives, read once every
# folder is added, so a peer's folder may come anywhere): the whole suite over seeds 1-3, the
# determinism check (seed 7) over the scenarios DETERMINISM_FILTER selects (all by default),
# and two processes' schedules compared (seed 7, cmake/sim_processes.cmake) over those
# PROCESSES_FILTER selects (likewise). A test-only peer (the example) runs the whole suite
# over seed 1 only: it wraps a peer that runs all of them. The sanitizer trees run only the
# programs marked SANITIZED, over seed 1 with each peer that is not test-only: there the point
# is the simulated threads themselves (fibers, their stacks and switches) under the
# sanitizers, since one thread runs at a time, which hides what the sanitizers look for in
# the system.
#
#   lab_sim_suite_tests(PROGRAM name [DETERMINISM_FILTER pattern] [PROCESSES_FILTER pattern]
#                       [SANITIZED])
function(lab_sim_suite_tests)
  cmake_parse_arguments(L "SANITIZED" "PROGRAM;DETERMINISM_FILTER;PROCESSES_FILTER" "" ${ARGN})
  if(LAB_SANITIZE AND NOT L_SANITIZED)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY LAB_SIM_SUITES ${L_PROGRAM})
  set_property(GLOBAL PROPERTY LAB_SIM_SUITE_${L_PROGRAM}_DETERMINISM "${L_DETERMINISM_FILTER}")
  set_property(GLOBAL PROPERTY LAB_SIM_SUITE_${L_PROGRAM}_PROCESSES "${L_PROCESSES_FILTER}")
  get_property(_deferred GLOBAL PROPERTY LAB_SIM_SUITES_DEFERRED)
  if(NOT _deferred)
    set_property(GLOBAL PROPERTY LAB_SIM_SUITES_DEFERRED TRUE)
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _lab_sim_suite_tests_for_every_peer)
  endif()
endfunction()

# The registered names of the Raft implementations, with whether each one is test-only
# (name;TRUE|FALSE pairs), read from their REGISTRATION files.
function(_lab_registered_rafts out)
  get_target_property(_libs raft_implementations INTERFACE_LINK_LIBRARIES)
  # Links made from other folders carry markers of the folder ("::@(...)"), which name nothing.
  list(FILTER _libs EXCLUDE REGEX "^::@")
  set(_found)
  foreach(lib IN LISTS _libs)
    get_target_property(_srcs ${lib}_registration SOURCES)
    get_target_property(_dir ${lib}_registration SOURCE_DIR)
    get_target_property(_testonly ${lib} LAB_TESTONLY)
    set(_names)
    foreach(src IN LISTS _srcs)
      get_filename_component(_path ${src} ABSOLUTE BASE_DIR ${_dir})
      file(READ ${_path} _text)
      # A registration's first member is its name: RAFTAPI_REGISTER_IMPLEMENTATION({.name = "x", ...}).
      string(REGEX MATCHALL "RAFTAPI_REGISTER_IMPLEMENTATION\\([ \t\r\n]*{[ \t\r\n]*\\.name[ \t\r\n]*=[ \t\r\n]*\"[^\"]+\""
             _calls "${_text}")
      foreach(call IN LISTS _calls)
        string(REGEX REPLACE ".*\"([^\"]+)\"$" "\\1" _name "${call}")
        list(APPEND _names ${_name})
      endforeach()
    endforeach()
    if(NOT _names)
      message(FATAL_ERROR "${lib}: no RAFTAPI_REGISTER_IMPLEMENTATION({.name = \"name\", ...}) in its REGISTRATION ${_srcs}")
    endif()
    foreach(name IN LISTS _names)
      if(_testonly)
        list(APPEND _found ${name} TRUE)
      else()
        list(APPEND _found ${name} FALSE)
      endif()
    endforeach()
  endforeach()
  set(${out} ${_found} PARENT_SCOPE)
endfunction()

function(_lab_sim_suite_tests_for_every_peer)
  _lab_registered_rafts(_rafts)
  get_property(_programs GLOBAL PROPERTY LAB_SIM_SUITES)
  foreach(program IN LISTS _programs)
    get_property(_determinism GLOBAL PROPERTY LAB_SIM_SUITE_${program}_DETERMINISM)
    get_property(_processes GLOBAL PROPERTY LAB_SIM_SUITE_${program}_PROCESSES)
    set(_filter)
    if(_determinism)
      set(_filter --gtest_filter=${_determinism})
    endif()
    set(_processes_filter)
    if(_processes)
      set(_processes_filter --gtest_filter=${_processes})
    endif()
    set(_pairs ${_rafts})
    while(_pairs)
      list(POP_FRONT _pairs impl testonly)
      set(_impl_args --raft=${impl})
      set(_seeds 1 2 3)
      if(LAB_SANITIZE AND testonly)
        continue()
      elseif(testonly OR LAB_SANITIZE)
        set(_seeds 1)
      endif()
      foreach(seed IN LISTS _seeds)
        set(_name ${LAB_TEST_PREFIX}${program}-sim-${impl}-seed${seed})
        add_test(NAME ${_name} COMMAND ${program} --sim --seed=${seed} ${_impl_args})
        set_tests_properties(${_name} PROPERTIES TIMEOUT 400 LABELS "suite;sim")
      endforeach()
      if(testonly OR LAB_SANITIZE)
        continue()
      endif()
      set(_name ${LAB_TEST_PREFIX}${program}-sim-determinism-${impl})
      add_test(NAME ${_name} COMMAND ${program} --sim-check-determinism --seed=7 ${_filter} ${_impl_args})
      set_tests_properties(${_name} PROPERTIES TIMEOUT 400 LABELS "suite;sim")
      set(_name ${LAB_TEST_PREFIX}${program}-sim-processes-${impl})
      set(_args --sim --seed=7 ${_processes_filter} ${_impl_args})
      add_test(NAME ${_name}
               COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}> "-DARGS=${_args}"
                       -P ${PROJECT_SOURCE_DIR}/cmake/sim_processes.cmake)
      set_tests_properties(${_name} PROPERTIES TIMEOUT 400 LABELS "suite;sim")
      # The other strategy (the default is pct): the same selections pass, twice alike in one
      # process and in two.
      set(_name ${LAB_TEST_PREFIX}${program}-sim-random-determinism-${impl})
      add_test(NAME ${_name} COMMAND ${program} --sim-check-determinism --sim-scheduler=random --seed=7
                                     ${_filter} ${_impl_args})
      set_tests_properties(${_name} PROPERTIES TIMEOUT 400 LABELS "suite;sim")
      set(_name ${LAB_TEST_PREFIX}${program}-sim-random-processes-${impl})
      set(_args --sim --sim-scheduler=random --seed=7 ${_processes_filter} ${_impl_args})
      add_test(NAME ${_name}
               COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}> "-DARGS=${_args}"
                       -P ${PROJECT_SOURCE_DIR}/cmake/sim_processes.cmake)
      set_tests_properties(${_name} PROPERTIES TIMEOUT 400 LABELS "suite;sim")
    endwhile()
  endforeach()
endfunction()

#!/usr/bin/env bash
# Tests of the test-only guard of cmake/Lab.cmake: configures small projects that include it,
# each with two folders, and checks that configuring fails exactly when a shipped library
# depends, directly or through other targets, on a test-only one, whatever the folders' order.
# Usage: tools/lab_cmake_test.sh
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d /tmp/lab_cmake_test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failures=0

# check NAME WANT FIRST SECOND: a project whose folder a (added first) holds FIRST and folder
# b holds SECOND (CMake lines); WANT is "ok" or the text the configure error must hold.
check() {
  local name=$1 want=$2 first=$3 second=$4
  local p="$scratch/$name"
  mkdir -p "$p/a" "$p/b"
  cat >"$p/CMakeLists.txt" <<CM
cmake_minimum_required(VERSION 3.25)
project(labcmake LANGUAGES CXX)
include($top/cmake/Lab.cmake)
add_subdirectory(a)
add_subdirectory(b)
CM
  echo "$first" >"$p/a/CMakeLists.txt"
  echo "$second" >"$p/b/CMakeLists.txt"
  touch "$p/a/a.cc" "$p/b/b.cc"
  local out
  out=$(cmake -S "$p" -B "$p/build" 2>&1)
  local status=$?
  if [[ $want == ok && $status -ne 0 ]]; then
    echo "FAIL $name: configuring failed"
    echo "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  elif [[ $want != ok && $status -eq 0 ]]; then
    echo "FAIL $name: configured, but should fail with: $want"
    failures=$((failures + 1))
  elif [[ $want != ok ]] && ! grep -qF -- "$want" <<<"$out"; then
    echo "FAIL $name: the error does not say: $want"
    echo "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  fi
}

check shipped-before-its-test-only-dependency "shipped depends on the test-only library helper" \
  'lab_library(NAME shipped SRCS a.cc DEPS helper)' \
  'lab_library(NAME helper TESTONLY SRCS b.cc)'
check shipped-after-its-test-only-dependency "shipped depends on the test-only library helper" \
  'lab_library(NAME helper TESTONLY SRCS a.cc)' \
  'lab_library(NAME shipped SRCS b.cc PRIVATE_DEPS helper)'
check through-an-interface-library "shipped depends on the test-only library helper (through glue)" \
  'lab_library(NAME shipped SRCS a.cc DEPS glue)' \
  'add_library(glue INTERFACE)
lab_library(NAME helper TESTONLY SRCS b.cc)
target_link_libraries(glue INTERFACE helper)'
check through-another-folders-link "shipped depends on the test-only library helper" \
  'lab_library(NAME shipped SRCS a.cc)' \
  'lab_library(NAME helper TESTONLY SRCS b.cc)
target_link_libraries(shipped PUBLIC helper)'
check test-only-on-shipped ok \
  'lab_library(NAME helper TESTONLY SRCS a.cc DEPS shipped)' \
  'lab_library(NAME shipped SRCS b.cc DEPS Threads::Threads)
find_package(Threads REQUIRED)'

if [[ $failures -gt 0 ]]; then
  echo "lab_cmake_test: $failures failure(s)"
  exit 1
fi
echo "lab_cmake_test: passed"

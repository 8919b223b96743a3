# Build conventions shared by every folder.
#
# Executables are non-PIE and link our code statically, so that the addresses of our functions and
# static data fit in 32-bit fields. Run-time-loaded modules (kinoport_module) stay position-independent.
# Libraries whose objects register themselves at static initialisation are declared REGISTERING: they are
# linked whole-archive into every executable that uses them, so the linker cannot drop a registrar.

include_guard(GLOBAL)

add_compile_options(-Wall -Wextra -fno-pie)
add_link_options(-no-pie)
set(CMAKE_POSITION_INDEPENDENT_CODE OFF)

if(KINOPORT_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(KINOPORT_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT KINOPORT_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KINOPORT_SANITIZE must be empty, 'address' or 'thread'")
endif()
if(KINOPORT_FUZZ)
  # Undefined behaviour stops a run like a crash, so the fuzzer keeps the input.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# The repository root is the include root: other folders are included as "foundation/BitStream.h".
include_directories(${PROJECT_SOURCE_DIR})

# kinoport_library(<name> [REGISTERING] SOURCES ... [LINKS ...] [INCLUDES ...])
#   <name> is the folder path with '/' as '_' (ts/tables -> ts_tables). INCLUDES are public include
#   directories relative to the folder (platform stand-ins export framework-style headers from include/).
function(kinoport_library name)
  cmake_parse_arguments(ARG "REGISTERING" "" "SOURCES;LINKS;INCLUDES" ${ARGN})
  if(ARG_REGISTERING)
    set(impl ${name}_impl)
    add_library(${impl} STATIC ${ARG_SOURCES})
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${impl}>")
  else()
    set(impl ${name})
    if(ARG_SOURCES)
      add_library(${impl} STATIC ${ARG_SOURCES})
    else()
      add_library(${impl} INTERFACE)
    endif()
  endif()
  get_target_property(kind ${impl} TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    set(scope INTERFACE)
  else()
    set(scope PUBLIC)
  endif()
  if(ARG_LINKS)
    target_link_libraries(${impl} ${scope} ${ARG_LINKS})
  endif()
  foreach(dir IN LISTS ARG_INCLUDES)
    target_include_directories(${impl} ${scope} ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
  endforeach()
endfunction()

# kinoport_tests(<library> SOURCES ... [LINKS ...])
#   One GoogleTest binary per folder, <library>_tests, labelled with the library's name. Tests find their
#   fixtures through KINOPORT_TEST_DATA (the folder's tests/data) and KINOPORT_BINARY_DIR.
function(kinoport_tests lib)
  if(NOT KINOPORT_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS;LABELS" ${ARGN})
  set(exe ${lib}_tests)
  add_executable(${exe} ${ARG_SOURCES})
  target_link_libraries(${exe} PRIVATE ${lib} ${ARG_LINKS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${exe} PRIVATE
    KINOPORT_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
    KINOPORT_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${exe}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${lib};${ARG_LABELS}")
endfunction()

# kinoport_executable(<name> SOURCES ... [LINKS ...]): a non-PIE program.
function(kinoport_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_LINKS)
    target_link_libraries(${name} PRIVATE ${ARG_LINKS})
  endif()
endfunction()

# kinoport_module(<name> SOURCES ... [LINKS ...]): a run-time-loaded, position-independent module.
function(kinoport_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON PREFIX "")
  target_compile_options(${name} PRIVATE -fPIC)
  if(ARG_LINKS)
    target_link_libraries(${name} PRIVATE ${ARG_LINKS})
  endif()
endfunction()

# kinoport_framework(<target> SOURCES ... [LINKS ...] [NAME name] [FOLDER dir]): a module laid out as
# dir/<name>.framework/{Info.plist,<name>.so}; name defaults to the target's, dir to <build>/Frameworks.
function(kinoport_framework target)
  cmake_parse_arguments(ARG "" "NAME;FOLDER" "SOURCES;LINKS" ${ARGN})
  if(NOT ARG_FOLDER)
    set(ARG_FOLDER ${PROJECT_BINARY_DIR}/Frameworks)
  endif()
  if(NOT ARG_NAME)
    set(ARG_NAME ${target})
  endif()
  set(name ${ARG_NAME})
  kinoport_module(${target} SOURCES ${ARG_SOURCES} LINKS ${ARG_LINKS})
  set(dir ${ARG_FOLDER}/${name}.framework)
  set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${dir} OUTPUT_NAME ${name})
  file(CONFIGURE OUTPUT ${dir}/Info.plist CONTENT [[<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>CFBundleExecutable</key>
	<string>@name@</string>
	<key>CFBundlePackageType</key>
	<string>FMWK</string>
</dict>
</plist>
]] @ONLY)
endfunction()

# kinoport_bench(<name> SOURCES ... [LINKS ...]): a Google Benchmark program (not part of ctest).
function(kinoport_bench name)
  if(NOT KINOPORT_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINKS} benchmark::benchmark)
endfunction()

# kinoport_fuzzer(<name> SOURCES ... [LINKS ...]): a libFuzzer target, only with KINOPORT_FUZZ (clang).
# `cmake --build --preset fuzz --target <name>_run` fuzzes it for KINOPORT_FUZZ_SECONDS into a corpus in
# the build tree, starting from the committed seeds in fuzz/seeds/<name>/, which every fuzzer must have.
set(KINOPORT_FUZZ_SECONDS 600 CACHE STRING "How long a <fuzzer>_run target fuzzes")
function(kinoport_fuzzer name)
  if(NOT KINOPORT_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARG_LINKS})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds/${name})
  # From an empty corpus a run spends its time finding the format's first valid bytes.
  file(GLOB seed_files LIST_DIRECTORIES false ${seeds}/*)
  if(NOT seed_files)
    message(FATAL_ERROR "Fuzzer ${name} has no seeds: commit a few small inputs in ${seeds}/")
  endif()
  add_custom_target(${name}_run
    COMMAND ${CMAKE_COMMAND} -E make_directory ${corpus}
    COMMAND $<TARGET_FILE:${name}> -max_total_time=${KINOPORT_FUZZ_SECONDS} -print_final_stats=1 ${corpus} ${seeds}
    DEPENDS ${name} USES_TERMINAL VERBATIM)
endfunction()

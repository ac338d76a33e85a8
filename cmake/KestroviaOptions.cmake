option(KESTROVIA_BUILD_TESTS "Build the unit and end-to-end tests" ON)
# KESTROVIA_SANITIZE: OFF; ON (or "address") for the address and undefined-behaviour sanitizers;
# "thread" for ThreadSanitizer, which cannot be combined with the other two (scripts/test-threads
# builds it in a folder of its own).
set(KESTROVIA_SANITIZE OFF CACHE STRING "Sanitizers to build with: OFF, ON (address), thread")
set_property(CACHE KESTROVIA_SANITIZE PROPERTY STRINGS OFF ON address thread)
string(TOLOWER "${KESTROVIA_SANITIZE}" kestrovia_sanitize)
set(KESTROVIA_SANITIZE_THREAD OFF)
set(KESTROVIA_SANITIZE_ADDRESS OFF)
if(kestrovia_sanitize STREQUAL "thread")
  set(KESTROVIA_SANITIZE_THREAD ON)
elseif(kestrovia_sanitize MATCHES "^(address|on|yes|y|true|1)$")
  set(KESTROVIA_SANITIZE_ADDRESS ON)
elseif(NOT kestrovia_sanitize MATCHES "^(off|no|n|false|0|)$")
  message(FATAL_ERROR "KESTROVIA_SANITIZE is OFF, ON (or address) or thread, not "
    "\"${KESTROVIA_SANITIZE}\"")
endif()
# The fuzz build (scripts/fuzz, in a build folder of its own): clang, both sanitizers with every
# finding fatal, coverage feedback for libFuzzer in every library, and the targets of tests/fuzz.
option(KESTROVIA_FUZZ "Build the libFuzzer targets with clang and the sanitizers" OFF)
if(KESTROVIA_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "KESTROVIA_FUZZ needs clang (CC=clang-16 CXX=clang++-16), not "
    "${CMAKE_CXX_COMPILER_ID}")
endif()

# Headers that most sources of a large target include and that take seconds to parse (the RPC
# service's generated header about 2.5 s, GoogleMock's 1 s) are parsed once for the target: the
# precompiled header takes about 12 s to build and saves 1-4 s a source, so only targets of
# dozens of such sources use one. GCC 12 wrongly reports -Warray-bounds inside libstdc++'s string
# code in some sources built with a precompiled header and not without; the targets that use one
# report none. The sanitized and fuzz builds go without, as a build that nothing here checks.
if(KESTROVIA_SANITIZE_THREAD OR KESTROVIA_SANITIZE_ADDRESS OR KESTROVIA_FUZZ)
  set(kestrovia_precompile_default OFF)
else()
  set(kestrovia_precompile_default ON)
endif()
option(KESTROVIA_PRECOMPILE_HEADERS "Precompile the headers that a target's sources share"
  ${kestrovia_precompile_default})

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # ccache caches a source compiled with a precompiled header only when it may overlook the
  # macros and time stamps the header holds (it hashes the header's contents all the same).
  set(kestrovia_ccache env CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${kestrovia_ccache})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${kestrovia_ccache})
endif()

# kestrovia_precompile_headers(<target> <header>...): the headers, as `#include <header>` names
# them, precompiled for the target's sources (KESTROVIA_PRECOMPILE_HEADERS).
function(kestrovia_precompile_headers target)
  if(KESTROVIA_PRECOMPILE_HEADERS)
    list(TRANSFORM ARGN PREPEND "<")
    list(TRANSFORM ARGN APPEND ">")
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()

# Every target of ours gets these through kestrovia_target_defaults().
add_library(kestrovia_build_flags INTERFACE)
target_compile_options(kestrovia_build_flags INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
target_include_directories(kestrovia_build_flags INTERFACE
  ${PROJECT_SOURCE_DIR}/include
  ${PROJECT_BINARY_DIR}/generated)
if(KESTROVIA_SANITIZE_THREAD AND KESTROVIA_FUZZ)
  message(FATAL_ERROR "KESTROVIA_SANITIZE=thread and KESTROVIA_FUZZ cannot be combined")
endif()
if(KESTROVIA_SANITIZE_THREAD)
  # -O1 -g1 (after the build type's -O2 -g, so they win): the instrumented tree builds in about
  # half the time and its reports keep their function names, files and lines.
  target_compile_options(kestrovia_build_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer
    -O1 -g1)
  target_link_options(kestrovia_build_flags INTERFACE -fsanitize=thread)
endif()
if(KESTROVIA_SANITIZE_ADDRESS OR KESTROVIA_FUZZ)
  target_compile_options(kestrovia_build_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer)
  target_link_options(kestrovia_build_flags INTERFACE -fsanitize=address,undefined)
endif()
if(KESTROVIA_FUZZ)
  # An undefined behaviour ends the run like a memory fault does, so that the fuzzer keeps it.
  target_compile_options(kestrovia_build_flags INTERFACE -fsanitize=fuzzer-no-link
    -fno-sanitize-recover=undefined)
  # Nothing in this build is delivered or stepped through: its reports name files, lines and
  # inlined frames, which line tables give; a test source then takes a fifth less memory to
  # compile.
  target_compile_options(kestrovia_build_flags INTERFACE -g1)
endif()

# kestrovia_sanitizer_sources(<executable>): what every program of a ThreadSanitizer build links
# in (src/sanitizer): Qt's vfork-style child starts made into forks the sanitizer understands.
function(kestrovia_sanitizer_sources target)
  if(KESTROVIA_SANITIZE_THREAD)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/sanitizer/vfork_as_fork.cpp)
    target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
  endif()
endfunction()

# kestrovia_library(<name> SOURCES ... DEPS ...): the static library kestrovia_<name>.
function(kestrovia_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(kestrovia_${name} STATIC ${ARG_SOURCES})
  target_link_libraries(kestrovia_${name} PUBLIC kestrovia_build_flags ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  target_include_directories(kestrovia_${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# kestrovia_program(<name> SOURCES ... DEPS ...): one of the delivered programs, built into bin/
# and installed into the prefix's bin/ (all four side by side: the daemon starts sftp_mountd from
# its own folder).
function(kestrovia_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kestrovia_build_flags ${ARG_DEPS})
  kestrovia_sanitizer_sources(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# kestrovia_install_configured(<template> <destination folder>): installs the template with
# @KESTROVIA_BINDIR@ replaced by the bin/ folder of the prefix that the installation uses (which
# `cmake --install --prefix` may change after configuring).
function(kestrovia_install_configured template destination)
  get_filename_component(name ${template} NAME_WLE)
  install(CODE "set(kestrovia_template \"${template}\")
    set(kestrovia_installed \"\${CMAKE_INSTALL_PREFIX}/${destination}/${name}\")
    set(KESTROVIA_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    message(STATUS \"Installing: \$ENV{DESTDIR}\${kestrovia_installed}\")
    configure_file(\${kestrovia_template} \"\$ENV{DESTDIR}\${kestrovia_installed}\" @ONLY)")
endfunction()

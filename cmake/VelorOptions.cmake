# The build's switches, each an option with a target behind it. Every target of
# the tree links velor_options (velor_link_options at the end of the top
# CMakeLists), so a switch reaches the whole build from one place; the presets
# in CMakePresets.json name the usual combinations.

option(VELOR_WERROR "Treat warnings as errors" OFF)
option(VELOR_TESTS "Build the tests" ON)
option(VELOR_BENCH "Build the benchmarks" ON)
option(VELOR_UNITY "Compile each library and test program in combined units" ON)
# libFuzzer builds of the fuzz targets (clang only; scripts/fuzz sets this up).
option(VELOR_FUZZ "Build the fuzz targets with libFuzzer and sanitizers" OFF)
# The whole suite under the sanitizers (scripts/sanitize sets this up): address
# is AddressSanitizer with UndefinedBehaviorSanitizer, thread ThreadSanitizer.
set(VELOR_SANITIZE "" CACHE STRING "Build everything with sanitizers: address or thread")
set_property(CACHE VELOR_SANITIZE PROPERTY STRINGS "" address thread)

add_library(velor_warnings INTERFACE)
target_compile_options(velor_warnings INTERFACE -Wall -Wextra $<$<BOOL:${VELOR_WERROR}>:-Werror>)

add_library(velor_sanitizers INTERFACE)
if(VELOR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VELOR_FUZZ needs clang")
  endif()
  target_compile_options(velor_sanitizers INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  target_link_options(velor_sanitizers INTERFACE -fsanitize=address,undefined)
endif()
if(VELOR_SANITIZE STREQUAL "address")
  set(velor_sanitize_flags -fsanitize=address,undefined -fno-omit-frame-pointer)
elseif(VELOR_SANITIZE STREQUAL "thread")
  set(velor_sanitize_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT VELOR_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VELOR_SANITIZE is address or thread, not ${VELOR_SANITIZE}")
endif()
if(velor_sanitize_flags)
  if(VELOR_FUZZ)
    message(FATAL_ERROR "VELOR_SANITIZE and VELOR_FUZZ are separate builds")
  endif()
  # -O1 with line tables only (after the build type's flags, so these win):
  # the instrumented build is for the tests, compiles in about half the time,
  # and its reports still name file and line.
  target_compile_options(velor_sanitizers INTERFACE ${velor_sanitize_flags} -O1 -g1)
  target_link_options(velor_sanitizers INTERFACE ${velor_sanitize_flags})
  # The tests start the programs with environments of their own (often an
  # empty one), so the options are built into every executable instead of
  # being left to ASAN_OPTIONS and the like; reports go to one folder that
  # scripts/sanitize reads afterwards, whoever the program ran as.
  set(VELOR_SANITIZE_REPORTS ${CMAKE_BINARY_DIR}/sanitizer-reports)
  file(MAKE_DIRECTORY ${VELOR_SANITIZE_REPORTS})
  # Programs run as other (simulated) users write there too.
  execute_process(COMMAND chmod 1777 ${VELOR_SANITIZE_REPORTS} COMMAND_ERROR_IS_FATAL ANY)
  # Written only when it changes, so that configuring again relinks nothing.
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/sanitizer_options.cpp CONTENT
       "#define VELOR_SANITIZE_REPORTS \"@VELOR_SANITIZE_REPORTS@\"
#define VELOR_SANITIZE_SOURCE \"@PROJECT_SOURCE_DIR@/sanitize\"
#include \"@PROJECT_SOURCE_DIR@/sanitize/options.cpp\"
" @ONLY)
endif()

add_library(velor_options INTERFACE)
target_link_libraries(velor_options INTERFACE velor_warnings velor_sanitizers)

# Combined units: each compiles several of a library's sources at once, so the
# headers they share (JSON, Boost, Qt) are read once per unit instead of once
# per file. File-local names are distinct within each library for this.
# g++ takes a file-local type used by a coroutine in an included file for one
# that a header gives every unit; in a combined unit that warning is noise.
function(velor_unity name)
  if(NOT VELOR_UNITY)
    return()
  endif()
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

# Links velor_options into every target built below a folder, and in the
# sanitized builds gives every executable the sanitizers' options.
function(velor_link_options dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      target_link_libraries(${t} PRIVATE velor_options)
    endif()
    if(velor_sanitize_flags AND type STREQUAL "EXECUTABLE")
      target_sources(${t} PRIVATE ${CMAKE_BINARY_DIR}/sanitizer_options.cpp)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d IN LISTS subdirs)
    velor_link_options(${d})
  endforeach()
endfunction()

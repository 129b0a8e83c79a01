# Shared helpers for the component folders.

# tandel_library(<target> ALIAS <alias> SOURCES <files...> [PUBLIC <deps...>]
#                [PRIVATE <deps...>]): the one library of a folder, a static
# library with its explicit source list, or an INTERFACE library when it has no
# sources. Includes are written from the project root.
function(tandel_library name)
  cmake_parse_arguments(ARG "" "ALIAS" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC})
  endif()
  add_library(${ARG_ALIAS} ALIAS ${name})
endfunction()

# tandel_unit_tests(<name> LIBS <libs...>): one GoogleTest binary from every
# *_test.cc in the calling folder (and the given subfolders), registered with CTest.
function(tandel_unit_tests name)
  cmake_parse_arguments(ARG "" "" "LIBS;DIRS" ${ARGN})
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  foreach(d ${ARG_DIRS})
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*_test.cc)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${globs})
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  # Windows builds run under wine beside the Linux ones in one CTest run.
  set(test_name ${name})
  if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
    set(test_name ${name}_win)
  endif()
  add_test(NAME ${test_name} COMMAND ${name})
  set_tests_properties(${test_name} PROPERTIES TIMEOUT 600)
endfunction()

# tandel_library_sources(<var> [DIRS d...]): every *.cc of the folder except tests
# and program entries (files named *_main.cc or listed in EXCLUDE).
function(tandel_library_sources var)
  cmake_parse_arguments(ARG "" "" "DIRS;EXCLUDE" ${ARGN})
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  foreach(d ${ARG_DIRS})
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cc)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${globs})
  list(FILTER sources EXCLUDE REGEX "_test\\.cc$")
  list(FILTER sources EXCLUDE REGEX "_main\\.cc$")
  foreach(e ${ARG_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "/${e}$")
  endforeach()
  set(${var} ${sources} PARENT_SCOPE)
endfunction()

# tandel_fuzz_target(<name> SOURCES <files...> LIBS <libs...>): one libFuzzer
# program, built only in the fuzz build (TANDEL_FUZZ=ON, clang). scripts/fuzz
# builds and runs every target registered here.
function(tandel_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT TANDEL_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY TANDEL_FUZZ_TARGETS "${name} ${CMAKE_CURRENT_SOURCE_DIR}")
endfunction()

# Writes the registered fuzz targets, one per line as "<name> <source folder>",
# into fuzz_targets.txt of the build folder (read by scripts/fuzz). Seed inputs
# of a target, if any, live in corpus/<name>/ of its source folder. Called once at the end of the top level.
function(tandel_write_fuzz_target_list)
  get_property(targets GLOBAL PROPERTY TANDEL_FUZZ_TARGETS)
  list(JOIN targets "\n" text)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz_targets.txt "${text}\n")
endfunction()

# tandel_windows_manifest(<target>): embeds the programs' application manifest
# (long paths, the Windows versions they are made for, no elevation) in the
# executable <target> of a Windows build; nothing elsewhere.
function(tandel_windows_manifest target)
  if(NOT CMAKE_SYSTEM_NAME STREQUAL "Windows")
    return()
  endif()
  set(TANDEL_MANIFEST_NAME ${target})
  set(TANDEL_MANIFEST_PATH ${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/app.manifest.in ${TANDEL_MANIFEST_PATH} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/app.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${target}.rc PROPERTIES
    OBJECT_DEPENDS ${TANDEL_MANIFEST_PATH})
endfunction()

# The Windows program, cross-built from these sources with mingw-w64 and run
# under Wine with a prefix in the build tree, whose drive_c is its drive C.
include(ExternalProject)

find_program(TICKDUMP_MINGW_CXX x86_64-w64-mingw32-g++)
find_program(TICKDUMP_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CACHE)
find_program(TICKDUMP_WINESERVER NAMES wineserver PATHS /usr/lib/wine NO_CACHE)
if(NOT TICKDUMP_MINGW_CXX OR NOT TICKDUMP_WINE64 OR NOT TICKDUMP_WINESERVER)
  message(FATAL_ERROR
    "TICKDUMP_WINDOWS_TESTS needs x86_64-w64-mingw32-g++ and wine64 "
    "(apt-get install g++-mingw-w64-x86-64 wine64)")
endif()

set(windows_build "${CMAKE_BINARY_DIR}/windows-program")
set(windows_program "${windows_build}/tickdump.exe")
set(windows_tickcat "${windows_build}/tickcat.exe")
ExternalProject_Add(tickdump_windows
  SOURCE_DIR "${PROJECT_SOURCE_DIR}"
  BINARY_DIR "${windows_build}"
  CMAKE_ARGS
    "-DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake"
    -DCMAKE_BUILD_TYPE=Release
    -DBUILD_TESTING=OFF
  BUILD_BYPRODUCTS "${windows_program}" "${windows_tickcat}"
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON)

set(wine_prefix "${CMAKE_BINARY_DIR}/wineprefix")
set(wine_environment WINEPREFIX=${wine_prefix} WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml=")

# A prefix that cannot be made fails here, and every Windows test with it;
# its wineserver, started first, serves every test (see wine_prefix.sh).
add_test(NAME windows.prefix
  COMMAND sh "${CMAKE_CURRENT_SOURCE_DIR}/wine_prefix.sh" "${TICKDUMP_WINESERVER}"
          "${TICKDUMP_WINE64}" "${CMAKE_BINARY_DIR}/wineprefix.log")
add_test(NAME windows.stop COMMAND "${TICKDUMP_WINESERVER}" -k)
set_tests_properties(windows.prefix PROPERTIES
  ENVIRONMENT "${wine_environment}" FIXTURES_SETUP wine_prefix LABELS windows TIMEOUT 300)
set_tests_properties(windows.stop PROPERTIES
  ENVIRONMENT "${wine_environment}" FIXTURES_CLEANUP wine_prefix LABELS windows)

tickdump_add_program_tests(tickdump_windows_program_tests program_test.cpp
  "${windows_program}" "${windows_tickcat}" "${wine_prefix}/drive_c" "${TICKDUMP_WINE64}"
  "$<TARGET_FILE:tickdump_test_drive>" "${test_drive}"
  FIXTURES_REQUIRED wine_prefix LABELS windows TIMEOUT 300)
add_dependencies(tickdump_windows_program_tests tickdump_windows tickdump_test_drive tickgen)
tickdump_add_program_tests(tickcat_windows_program_tests tickcat_program_test.cpp
  "${windows_program}" "${windows_tickcat}" "${wine_prefix}/drive_c" "${TICKDUMP_WINE64}" "" ""
  FIXTURES_REQUIRED wine_prefix LABELS windows TIMEOUT 600)
add_dependencies(tickcat_windows_program_tests tickdump_windows tickgen tickcat)

# Libraries of the Windows cross build, under the names the Linux build gives
# them, so that every component's CMakeLists.txt reads the same on both.
#
# libgit2 (with zlib, pcre2 and http-parser), Abseil, RE2, nghttp2 and libidn2
# are static libraries that scripts/win-deps cross-builds from Debian's sources
# into a prefix. The cross compiler does not search /usr/include, and adding
# it would pull in Linux headers: Debian's header-only libraries (Boost, fmt,
# nlohmann-json, CLI11) reach it through the prefix's folder of links to just
# their include folders.
set(TANDEL_WIN_DEPS "${PROJECT_SOURCE_DIR}/.cache/win-deps/current" CACHE PATH
  "Static prefix of the Windows dependencies (scripts/win-deps)")
if(NOT EXISTS "${TANDEL_WIN_DEPS}/.complete")
  message(FATAL_ERROR "windows-deps: no finished prefix at ${TANDEL_WIN_DEPS}; run scripts/win-deps")
endif()
# A rebuilt prefix (new versions) configures the build again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TANDEL_WIN_DEPS}/versions")
set(tandel_win_include "${TANDEL_WIN_DEPS}/include")
set(tandel_win_lib "${TANDEL_WIN_DEPS}/lib")
set(tandel_win_header_links "${TANDEL_WIN_DEPS}/links/include")

add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${tandel_win_header_links}"
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${tandel_win_header_links}")

add_library(CLI11::CLI11 INTERFACE IMPORTED)
set_target_properties(CLI11::CLI11 PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${tandel_win_header_links}")

# Asio on Windows: Winsock 2 and its extensions (AcceptEx, ConnectEx), and
# <windows.h> without the old winsock.h that would clash with winsock2.h.
# Boost 1.74's asio/awaitable.hpp uses std::exchange without including
# <utility>; with mingw's libstdc++ nothing before it has, so it comes first.
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${tandel_win_header_links}"
  INTERFACE_COMPILE_DEFINITIONS WIN32_LEAN_AND_MEAN
  INTERFACE_COMPILE_OPTIONS "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include utility>"
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")

# The prefix's CMake packages are named by folder: the toolchain confines
# searches to the mingw-w64 root.
set(absl_DIR "${tandel_win_lib}/cmake/absl")
find_package(absl REQUIRED CONFIG)
set(re2_DIR "${tandel_win_lib}/cmake/re2")
find_package(re2 REQUIRED CONFIG)
add_library(PkgConfig::RE2 INTERFACE IMPORTED)
set_target_properties(PkgConfig::RE2 PROPERTIES INTERFACE_LINK_LIBRARIES re2::re2)

add_library(PkgConfig::NGHTTP2 STATIC IMPORTED)
set_target_properties(PkgConfig::NGHTTP2 PROPERTIES
  IMPORTED_LOCATION "${tandel_win_lib}/libnghttp2.a"
  INTERFACE_INCLUDE_DIRECTORIES "${tandel_win_include}"
  INTERFACE_COMPILE_DEFINITIONS NGHTTP2_STATICLIB
  INTERFACE_LINK_LIBRARIES ws2_32)

# libidn2 holds the copy of libunistring it was built with.
add_library(PkgConfig::IDN2 STATIC IMPORTED)
set_target_properties(PkgConfig::IDN2 PROPERTIES
  IMPORTED_LOCATION "${tandel_win_lib}/libidn2.a"
  INTERFACE_INCLUDE_DIRECTORIES "${tandel_win_include}"
  INTERFACE_COMPILE_DEFINITIONS IDN2_STATIC)

# libgit2 and the libraries it was built with; WinHTTP is its HTTPS
# transport, and its pkg-config file leaves that library out.
add_library(tandel::libgit2 INTERFACE IMPORTED)
set_target_properties(tandel::libgit2 PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${tandel_win_include}"
  INTERFACE_LINK_LIBRARIES "${tandel_win_lib}/libgit2.a;${tandel_win_lib}/libpcre2-8.a;${tandel_win_lib}/libhttp_parser.a;${tandel_win_lib}/libz.a;winhttp;rpcrt4;crypt32;ole32;ws2_32;Threads::Threads")

# Libraries of the Windows cross build, under the names the Linux build gives
# them, so that every component's CMakeLists.txt reads the same on both.
#
# The cross compiler does not search /usr/include, and adding it would pull in
# Linux headers: Debian's header-only libraries reach it through a folder that
# holds links to just their include folders.
set(TANDEL_WIN_DEPS "${PROJECT_SOURCE_DIR}/.cache/win-deps/current" CACHE PATH
  "Static prefix of the Windows dependencies (scripts/win-deps)")
set(tandel_win_header_links "${PROJECT_SOURCE_DIR}/.cache/win-deps/links/include")
if(NOT EXISTS "${tandel_win_header_links}/boost")
  message(FATAL_ERROR "windows-deps: ${tandel_win_header_links} is missing; run scripts/win-deps")
endif()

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

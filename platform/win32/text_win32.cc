/*
 * Converts text between UTF-8 and UTF-16 and turns UTF-8 paths into the absolute, extended-length
 * wide form that the Windows backend passes to file calls. widen and narrow each call the
 * converter twice: once to learn the size and once to fill the buffer. full_path makes a path
 * absolute through GetFullPathNameW, and long_path builds on it by adding the extended prefix.
 * Paths already in a device form pass through both unchanged.
 */
#include "platform/win32/text_win32.h"

#include <windows.h>

namespace tandel::platform::win32 {
namespace {

constexpr std::wstring_view kExtendedPrefix = L"\\\\?\\";
constexpr std::wstring_view kDevicePrefix = L"\\\\.\\";
constexpr std::wstring_view kExtendedUncPrefix = L"\\\\?\\UNC\\";

// A path with one of these prefixes is already in a form Windows does not parse further, so
// full_path and long_path keep it as it is.
bool given_in_device_form(std::wstring_view path) {
  return path.starts_with(kExtendedPrefix) || path.starts_with(kDevicePrefix) ||
         path.starts_with(L"\\??\\");
}

}  // namespace

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // A failed size query returns 0, which leaves the result an empty string.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::wstring full_path(std::string_view path) {
  std::wstring wide = widen(path);
  if (wide.empty() || given_in_device_form(wide)) return wide;
  // The size asked for first includes the terminating null; the size of the
  // second call's result does not. The current directory may change in
  // between, so the call is repeated until the path fits.
  std::wstring out(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        GetFullPathNameW(wide.c_str(), static_cast<DWORD>(out.size()), out.data(), nullptr);
    if (n == 0) return {};
    if (n < out.size()) {
      out.resize(n);
      return out;
    }
    // Example: a result needing 300 characters makes the first call return 301, the buffer grows
    // to 301, and the retry returns 300, which fits.
    out.resize(n);
  }
}

std::wstring long_path(std::string_view path) {
  std::wstring full = full_path(path);
  if (full.empty()) return widen(path);
  if (given_in_device_form(full)) return full;
  // A network path such as "\\server\share\x" becomes "\\?\UNC\server\share\x", with the two
  // leading backslashes dropped.
  if (full.starts_with(L"\\\\")) return std::wstring(kExtendedUncPrefix) + full.substr(2);
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') {
    return std::wstring(kExtendedPrefix) + full;
  }
  return full;
}

}  // namespace tandel::platform::win32

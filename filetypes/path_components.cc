#include "filetypes/path_components.h"

namespace tandel::filetypes {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// End of the component that starts at `pos`. Verbatim ("\\?\") prefixes are
// split at backslashes only.
std::size_t component_end(std::string_view path, std::size_t pos, bool verbatim) {
  while (pos < path.size() && path[pos] != '\\' && (verbatim || path[pos] != '/')) ++pos;
  return pos;
}

// End of "server\share" starting at `pos`; 0 when an ordinary UNC prefix
// lacks either part.
std::size_t unc_prefix_end(std::string_view path, std::size_t pos, bool verbatim) {
  const std::size_t server_end = component_end(path, pos, verbatim);
  if (!verbatim && server_end == pos) return 0;
  if (server_end >= path.size()) return verbatim ? server_end : 0;
  const std::size_t share_end = component_end(path, server_end + 1, verbatim);
  if (!verbatim && share_end == server_end + 1) return 0;
  return share_end;
}

}  // namespace

std::size_t path_prefix_length(std::string_view path) {
  if (path.starts_with("\\\\?\\UNC\\")) return unc_prefix_end(path, 8, /*verbatim=*/true);
  if (path.starts_with("\\\\?\\")) return component_end(path, 4, /*verbatim=*/true);
  if (path.starts_with("\\\\.\\")) return component_end(path, 4, /*verbatim=*/false);
  if (path.starts_with("\\\\")) return unc_prefix_end(path, 2, /*verbatim=*/false);
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') return 2;
  return 0;
}

std::optional<std::string_view> file_name(std::string_view path) {
  // Scans back from the end: only the last components matter.
  const std::size_t prefix = path_prefix_length(path);
  std::size_t end = path.size();
  while (true) {
    while (end > prefix && is_path_separator(path[end - 1])) --end;
    if (end == prefix) return std::nullopt;
    std::size_t start = end;
    while (start > prefix && !is_path_separator(path[start - 1])) --start;
    const std::string_view component = path.substr(start, end - start);
    if (component == "..") return std::nullopt;
    if (component != ".") return component;
    end = start;
  }
}

}  // namespace tandel::filetypes

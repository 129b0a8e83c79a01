#include "velto/git/commit_parents.h"

#include "velto/git/repository.h"

namespace tandel::velto::git {
namespace {

constexpr std::string_view kTreePrefix = "tree ";
constexpr std::string_view kParentPrefix = "parent ";

// Reads "<prefix><40 hex digits>\n" at the front of `rest` into `id` and
// consumes it; false, consuming nothing, when `rest` does not start so.
bool read_id_line(std::string_view& rest, std::string_view prefix, git_oid& id) {
  const std::size_t length = prefix.size() + GIT_OID_HEXSZ + 1;
  if (rest.size() < length || !rest.starts_with(prefix) || rest[length - 1] != '\n') return false;
  auto parsed = ObjectId::from_hex(rest.substr(prefix.size(), GIT_OID_HEXSZ));
  if (!parsed.ok()) return false;
  id = parsed->to_git();
  rest.remove_prefix(length);
  return true;
}

}  // namespace

tandel::Status parse_commit_parents(std::string_view raw, std::vector<git_oid>& parents) {
  parents.clear();
  git_oid id;
  if (!read_id_line(raw, kTreePrefix, id)) {
    return tandel::Error(tandel::ErrorCode::kInvalidArgument, "commit without a tree line");
  }
  while (raw.starts_with(kParentPrefix)) {
    if (!read_id_line(raw, kParentPrefix, id)) {
      return tandel::Error(tandel::ErrorCode::kInvalidArgument, "malformed parent line in commit");
    }
    parents.push_back(id);
  }
  return tandel::Status();
}

}  // namespace tandel::velto::git

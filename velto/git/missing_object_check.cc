#include "velto/git/missing_object_check.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/paths.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/regular_file.h"
#include "velto/git/worktree_config.h"

namespace tandel::velto::git {
namespace {

constexpr std::string_view kPackSuffix = ".pack";
constexpr std::string_view kIndexSuffix = ".idx";
// How much of an index is read at a time to check its checksum.
constexpr std::uint64_t kChecksumPieceBytes = std::uint64_t{1} << 20;

tandel::Error failure(const std::string& what, const std::string& path,
                      const tandel::Error& cause) {
  return tandel::Error(cause.code(), what + " " + base::quoted_path(path) + ": " + cause.message());
}

// That the trailing checksum of the index read by `reader` is the SHA-1 of
// everything before it: a changed fan-out entry or object id otherwise goes
// unseen, and an object it lists looks absent.
tandel::Status check_index_checksum(const platform::RegularFileReader& reader,
                                    const std::string& pack_path) {
  const std::uint64_t covered = reader.size() - kPackIdBytes;
  platform::Sha1Stream sha1;
  for (std::uint64_t at = 0; at < covered; at += kChecksumPieceBytes) {
    auto piece =
        reader.read_at(at, static_cast<std::size_t>(std::min(kChecksumPieceBytes, covered - at)));
    if (!piece.ok()) return failure("cannot read the index of pack", pack_path, piece.error());
    sha1.update(*piece);
  }
  auto stored = reader.read_at(covered, kPackIdBytes);
  if (!stored.ok()) return failure("cannot read the index of pack", pack_path, stored.error());
  const auto digest = sha1.finish();
  if (std::memcmp(digest.data(), stored->data(), kPackIdBytes) != 0) {
    return failure("damaged index of pack", pack_path,
                   tandel::Error("its checksum does not match its content"));
  }
  return {};
}

// The layout of the index at `index_path` and the checksum of the pack it
// describes, each read and checked as libgit2 does before it uses them, and
// the index's own checksum.
tandel::Result<std::pair<PackIndexLayout, std::string>> read_index(const std::string& pack_path,
                                                                   const std::string& index_path) {
  auto reader = platform::RegularFileReader::open(index_path);
  if (!reader.ok()) return failure("cannot open the index of pack", pack_path, reader.error());
  const std::uint64_t size = reader->size();
  auto head = reader->read_at(
      0, static_cast<std::size_t>(std::min<std::uint64_t>(size, kPackIndexHeadBytes)));
  if (!head.ok()) return failure("cannot read the index of pack", pack_path, head.error());
  auto layout = parse_pack_index_head(*head, size);
  if (!layout.ok()) return failure("damaged index of pack", pack_path, layout.error());
  RETURN_IF_ERROR(check_index_checksum(*reader, pack_path));
  auto checksum = reader->read_at(layout->pack_checksum_offset, kPackIdBytes);
  if (!checksum.ok()) return failure("cannot read the index of pack", pack_path, checksum.error());
  return std::pair(*layout, std::move(checksum).value());
}

// That the pack at `pack_path` opens, is a pack, and holds what its index
// says: as many objects, and the same trailing checksum (which also finds a
// pack cut short).
tandel::Status check_pack(const std::string& pack_path, const PackIndexLayout& layout,
                          const std::string& expected_checksum) {
  auto reader = platform::RegularFileReader::open(pack_path);
  if (!reader.ok()) return failure("cannot open pack", pack_path, reader.error());
  if (reader->size() < kPackHeaderBytes + kPackIdBytes) {
    return failure("damaged pack", pack_path, tandel::Error("cut short"));
  }
  auto header = reader->read_at(0, kPackHeaderBytes);
  if (!header.ok()) return failure("cannot read pack", pack_path, header.error());
  auto objects = parse_pack_header(*header);
  if (!objects.ok()) return failure("damaged pack", pack_path, objects.error());
  if (*objects != layout.objects) {
    return failure(
        "damaged pack", pack_path,
        tandel::Error("it holds " + std::to_string(*objects) + " objects where its index lists " +
                      std::to_string(layout.objects)));
  }
  auto checksum = reader->read_at(reader->size() - kPackIdBytes, kPackIdBytes);
  if (!checksum.ok()) return failure("cannot read pack", pack_path, checksum.error());
  if (*checksum != expected_checksum) {
    return failure("damaged pack", pack_path,
                   tandel::Error("its checksum differs from the one its index records "
                                 "(the pack is damaged or cut short)"));
  }
  return {};
}

}  // namespace

MissingObjectCheck::MissingObjectCheck(ObjectFolders folders, bool partial_clone)
    : folders_(std::move(folders)), partial_clone_(partial_clone) {}

std::shared_ptr<MissingObjectCheck> MissingObjectCheck::for_repository(git_repository* repo) {
  return std::make_shared<MissingObjectCheck>(object_folders(repo), is_partial_clone(repo));
}

tandel::Status MissingObjectCheck::check_folders() {
  if (!folders_.unusable.empty()) return folders_.unusable.front();
  for (const ObjectFolder& folder : folders_.usable) {
    const std::string dir = base::join_path(folder.path, "pack");
    const auto kind = platform::file_kind(dir, true);
    if (kind.ok() && *kind == platform::FileKind::kNotFound) continue;
    auto names = platform::list_directory(dir);
    if (!names.ok()) return failure("cannot list pack folder", dir, names.error());
    // A pack is named by its .pack or its .idx: either one alone is a pack
    // that cannot be used.
    std::vector<std::string> stems;
    for (const std::string& name : *names) {
      for (const std::string_view suffix : {kPackSuffix, kIndexSuffix}) {
        if (name.ends_with(suffix)) stems.push_back(name.substr(0, name.size() - suffix.size()));
      }
    }
    std::sort(stems.begin(), stems.end());
    stems.erase(std::unique(stems.begin(), stems.end()), stems.end());
    for (const std::string& stem : stems) {
      const std::string pack_path = base::join_path(dir, stem + std::string(kPackSuffix));
      const std::string index_path = base::join_path(dir, stem + std::string(kIndexSuffix));
      ASSIGN_OR_RETURN(index, read_index(pack_path, index_path));
      RETURN_IF_ERROR(check_pack(pack_path, index.first, index.second));
      packs_.push_back({pack_path, index_path, index.first});
    }
  }
  return {};
}

tandel::Result<bool> MissingObjectCheck::lists(const Pack& pack, const git_oid& id) const {
  const PackIndexLayout& layout = pack.layout;
  const unsigned first = id.id[0];
  std::uint64_t low = first == 0 ? 0 : layout.fanout[first - 1];
  std::uint64_t high = layout.fanout[first];
  if (low == high) return false;
  auto reader = platform::RegularFileReader::open(pack.index_path);
  if (!reader.ok()) return failure("cannot open the index of pack", pack.pack_path, reader.error());
  while (low < high) {
    const std::uint64_t middle = low + (high - low) / 2;
    auto listed = reader->read_at(layout.ids_offset + middle * layout.id_stride, kPackIdBytes);
    if (!listed.ok()) {
      return failure("cannot read the index of pack", pack.pack_path, listed.error());
    }
    const int order = std::memcmp(listed->data(), id.id, kPackIdBytes);
    if (order == 0) return true;
    if (order < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return false;
}

tandel::Result<std::optional<std::string>> MissingObjectCheck::find(const git_oid& id) {
  {
    base::MutexLock lock(mutex_);
    if (!checked_) checked_ = check_folders();
    if (!checked_->ok()) return checked_->error();
  }
  for (const Pack& pack : packs_) {
    ASSIGN_OR_RETURN(listed, lists(pack, id));
    if (listed) return std::optional<std::string>(pack.pack_path);
  }
  return std::optional<std::string>();
}

bool is_partial_clone(git_repository* repo) {
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, repo) != 0) {
    git_error_clear();
    return false;
  }
  const ConfigPtr config(raw);
  // git reads its extensions from the repository's own file only.
  git_config* raw_local = nullptr;
  if (git_config_open_level(&raw_local, config.get(), GIT_CONFIG_LEVEL_LOCAL) == 0) {
    const ConfigPtr local(raw_local);
    git_config_entry* raw_entry = nullptr;
    if (git_config_get_entry(&raw_entry, local.get(), "extensions.partialclone") == 0) {
      git_config_entry_free(raw_entry);
      return true;
    }
  }
  // Every entry, matched here: libgit2's pattern iterator leaks the match
  // data of each name that does not match.
  git_config_iterator* raw_iterator = nullptr;
  bool promisor = false;
  if (git_config_iterator_new(&raw_iterator, config.get()) == 0) {
    git_config_entry* entry = nullptr;
    while (!promisor && git_config_next(&entry, raw_iterator) == 0) {
      promisor = is_promisor_entry(*entry);
    }
    git_config_iterator_free(raw_iterator);
  }
  git_error_clear();
  if (promisor) return true;
  // A file that cannot be read fails the repository's open before this.
  const auto worktree_settings = read_worktree_settings(repo);
  return worktree_settings.ok() && worktree_settings->has_value() &&
         (*worktree_settings)->promisor_remote;
}

tandel::Result<bool> absent_from_partial_clone(git_repository* repo, const ObjectId& id) {
  const auto check = MissingObjectCheck::for_repository(repo);
  if (!check->partial_clone()) return false;
  ASSIGN_OR_RETURN(pack, check->find(id.to_git()));
  return !pack.has_value();
}

tandel::Error lookup_error(int rc, const ObjectId& id, git_repository* repo) {
  if (rc != GIT_ENOTFOUND) return last_error(rc);
  git_error_clear();
  auto pack = MissingObjectCheck::for_repository(repo)->find(id.to_git());
  if (!pack.ok()) return std::move(pack).error();
  if (*pack) {
    return tandel::Error("An object with id " + id.to_hex() + " is listed in pack " +
                         base::quoted_path(**pack) + " but could not be read from it");
  }
  return tandel::Error("An object with id " + id.to_hex() + " could not be found");
}

}  // namespace tandel::velto::git

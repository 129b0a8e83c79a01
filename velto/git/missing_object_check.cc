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
// No index entry is shorter than a version 1 one: an offset and the id.
constexpr std::uint64_t kLeastIndexEntryBytes = 4 + kPackIdBytes;

// How many leading bytes of an id the merged listing keeps, and how many
// of its leading bits pick the bucket that a search starts from.
constexpr std::size_t kIdStartBytes = 8;
constexpr unsigned kBucketBits = 16;
constexpr std::size_t kStartBuckets = std::size_t{1} << kBucketBits;

std::uint64_t id_start(const unsigned char* id) {
  std::uint64_t start = 0;
  for (std::size_t i = 0; i < kIdStartBytes; ++i) start = start << 8 | id[i];
  return start;
}

std::size_t bucket_of(std::uint64_t start) {
  return static_cast<std::size_t>(start >> (64 - kBucketBits));
}

tandel::Error failure(const std::string& what, const std::string& path,
                      const tandel::Error& cause) {
  return tandel::Error(cause.code(), what + " " + base::quoted_path(path) + ": " + cause.message());
}

// What an index holds that the check and the lookups need.
struct IndexContents {
  PackIndexLayout layout;
  std::string pack_checksum;
  std::vector<std::array<unsigned char, kPackIdBytes>> kept_ids;
};

// The layout of the index at `index_path`, the checksum of the pack it
// describes and the ids at positions 0, `kept_every`, 2 `kept_every`, ...,
// each read and checked as libgit2 does before it uses them, and the index's
// own checksum: the SHA-1 of everything before it, without which a changed
// fan-out entry or object id goes unseen, and an object it lists looks
// absent. The index is read once, in pieces that start on a kept id.
tandel::Result<IndexContents> read_index(const std::string& pack_path,
                                         const std::string& index_path, std::uint64_t kept_every) {
  auto reader = platform::RegularFileReader::open(index_path);
  if (!reader.ok()) return failure("cannot open the index of pack", pack_path, reader.error());
  const std::uint64_t size = reader->size();
  auto head = reader->read_at(
      0, static_cast<std::size_t>(std::min<std::uint64_t>(size, kPackIndexHeadBytes)));
  if (!head.ok()) return failure("cannot read the index of pack", pack_path, head.error());
  auto layout = parse_pack_index_head(*head, size);
  if (!layout.ok()) return failure("damaged index of pack", pack_path, layout.error());
  IndexContents contents{*layout, {}, {}};
  contents.kept_ids.reserve((layout->objects + kept_every - 1) / kept_every);

  const std::uint64_t covered = size - kPackIdBytes;
  const std::uint64_t ids_end = layout->ids_offset + layout->objects * layout->id_stride;
  const std::uint64_t kept_gap = kept_every * layout->id_stride;
  const std::uint64_t id_piece = std::max(kept_gap, kChecksumPieceBytes / kept_gap * kept_gap);
  platform::Sha1Stream sha1;
  for (std::uint64_t at = 0; at < covered;) {
    const bool ids = at >= layout->ids_offset && at < ids_end;
    const std::uint64_t next = at < layout->ids_offset ? layout->ids_offset
                               : ids                   ? std::min(at + id_piece, ids_end)
                                     : std::min(at + kChecksumPieceBytes, covered);
    auto piece = reader->read_at(at, static_cast<std::size_t>(next - at));
    if (!piece.ok()) return failure("cannot read the index of pack", pack_path, piece.error());
    sha1.update(*piece);
    for (std::size_t id = 0; ids && id < piece->size(); id += kept_gap) {
      auto& kept = contents.kept_ids.emplace_back();
      std::memcpy(kept.data(), piece->data() + id, kPackIdBytes);
    }
    at = next;
  }
  auto stored = reader->read_at(covered, kPackIdBytes);
  if (!stored.ok()) return failure("cannot read the index of pack", pack_path, stored.error());
  const auto digest = sha1.finish();
  if (std::memcmp(digest.data(), stored->data(), kPackIdBytes) != 0) {
    return failure("damaged index of pack", pack_path,
                   tandel::Error("its checksum does not match its content"));
  }
  auto checksum = reader->read_at(layout->pack_checksum_offset, kPackIdBytes);
  if (!checksum.ok()) return failure("cannot read the index of pack", pack_path, checksum.error());
  contents.pack_checksum = std::move(checksum).value();
  return contents;
}

// How far apart the kept ids of every index lie (a power of two) for the
// ids kept of all of `index_paths` to take at most `budget` bytes. An
// index's size bounds its ids; one that cannot be read counts for none here,
// and fails its check.
std::uint64_t kept_id_spacing(const std::vector<std::string>& index_paths, std::uint64_t budget) {
  std::uint64_t ids = 0;
  for (const std::string& path : index_paths) {
    if (auto size = platform::file_size(path); size.ok()) ids += *size / kLeastIndexEntryBytes;
  }
  std::uint64_t every = 1;
  while (ids / every * kPackIdBytes > budget) every *= 2;
  return every;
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

MissingObjectCheck::MissingObjectCheck(ObjectFolders folders, bool partial_clone,
                                       std::uint64_t kept_id_bytes)
    : folders_(std::move(folders)), partial_clone_(partial_clone), kept_id_bytes_(kept_id_bytes) {}

std::shared_ptr<MissingObjectCheck> MissingObjectCheck::for_repository(git_repository* repo) {
  return std::make_shared<MissingObjectCheck>(object_folders(repo), is_partial_clone(repo));
}

tandel::Status MissingObjectCheck::check_folders() {
  if (!folders_.unusable.empty()) return folders_.unusable.front();
  std::vector<std::string> pack_paths;
  std::vector<std::string> index_paths;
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
      pack_paths.push_back(base::join_path(dir, stem + std::string(kPackSuffix)));
      index_paths.push_back(base::join_path(dir, stem + std::string(kIndexSuffix)));
    }
  }
  kept_every_ = kept_id_spacing(index_paths, kept_id_bytes_);
  for (std::size_t i = 0; i < pack_paths.size(); ++i) {
    ASSIGN_OR_RETURN(index, read_index(pack_paths[i], index_paths[i], kept_every_));
    RETURN_IF_ERROR(check_pack(pack_paths[i], index.layout, index.pack_checksum));
    packs_.push_back({pack_paths[i], index_paths[i], index.layout, std::move(index.kept_ids)});
  }
  if (kept_every_ == 1) index_listed_starts();
  return {};
}

void MissingObjectCheck::index_listed_starts() {
  std::size_t ids = 0;
  for (const Pack& pack : packs_) ids += pack.kept_ids.size();
  listed_starts_.reserve(ids);
  for (const Pack& pack : packs_) {
    for (const PackId& id : pack.kept_ids) listed_starts_.push_back(id_start(id.data()));
  }
  std::sort(listed_starts_.begin(), listed_starts_.end());
  listed_start_bounds_.assign(kStartBuckets + 1, 0);
  std::size_t at = 0;
  for (std::size_t bucket = 0; bucket < kStartBuckets; ++bucket) {
    listed_start_bounds_[bucket] = static_cast<std::uint32_t>(at);
    while (at < listed_starts_.size() && bucket_of(listed_starts_[at]) == bucket) ++at;
  }
  listed_start_bounds_[kStartBuckets] = static_cast<std::uint32_t>(at);
}

bool MissingObjectCheck::may_be_listed(const git_oid& id) const {
  if (listed_start_bounds_.empty()) return true;
  const std::uint64_t start = id_start(id.id);
  const std::size_t bucket = bucket_of(start);
  const auto first = listed_starts_.begin() + listed_start_bounds_[bucket];
  const auto last = listed_starts_.begin() + listed_start_bounds_[bucket + 1];
  return std::binary_search(first, last, start);
}

tandel::Result<bool> MissingObjectCheck::lists(const Pack& pack, const PackId& id) const {
  const PackIndexLayout& layout = pack.layout;
  const unsigned first = id[0];
  const std::uint64_t low = first == 0 ? 0 : layout.fanout[first - 1];
  const std::uint64_t high = layout.fanout[first];
  if (low == high) return false;
  // The last kept id up to `id`: the id is that one, or one of those after
  // it up to the next kept one.
  const auto after = std::upper_bound(pack.kept_ids.begin(), pack.kept_ids.end(), id);
  if (after == pack.kept_ids.begin()) return false;
  if (*(after - 1) == id) return true;
  const std::uint64_t kept_at =
      static_cast<std::uint64_t>(after - 1 - pack.kept_ids.begin()) * kept_every_;
  const std::uint64_t begin = std::max(kept_at + 1, low);
  const std::uint64_t end = std::min(kept_at + kept_every_, high);
  if (begin >= end) return false;
  auto reader = platform::RegularFileReader::open(pack.index_path);
  if (!reader.ok()) return failure("cannot open the index of pack", pack.pack_path, reader.error());
  auto run = reader->read_at(
      layout.ids_offset + begin * layout.id_stride,
      static_cast<std::size_t>((end - begin - 1) * layout.id_stride + kPackIdBytes));
  if (!run.ok()) return failure("cannot read the index of pack", pack.pack_path, run.error());
  std::uint64_t lower = 0;
  std::uint64_t upper = end - begin;
  while (lower < upper) {
    const std::uint64_t middle = lower + (upper - lower) / 2;
    const int order = std::memcmp(run->data() + middle * layout.id_stride, id.data(), kPackIdBytes);
    if (order == 0) return true;
    if (order < 0) {
      lower = middle + 1;
    } else {
      upper = middle;
    }
  }
  return false;
}

tandel::Result<std::optional<std::string>> MissingObjectCheck::find(const git_oid& id) {
  std::call_once(checked_once_, [this] { checked_ = check_folders(); });
  if (!checked_.ok()) return checked_.error();
  if (!may_be_listed(id)) return std::optional<std::string>();
  PackId key;
  std::copy(std::begin(id.id), std::end(id.id), key.begin());
  for (const Pack& pack : packs_) {
    ASSIGN_OR_RETURN(listed, lists(pack, key));
    if (listed) return std::optional<std::string>(pack.pack_path);
  }
  return std::optional<std::string>();
}

ObjectLookup::ObjectLookup(git_odb* odb, const ObjectFolders& folders)
    : ObjectLookup(odb, folders, platform::modification_time) {}

ObjectLookup::ObjectLookup(git_odb* odb, const ObjectFolders& folders, FolderTime folder_time)
    : odb_(odb),
      pack_folders_([&] {
        std::vector<std::string> paths;
        for (const ObjectFolder& folder : folders.usable) {
          paths.push_back(base::join_path(folder.path, "pack"));
        }
        return paths;
      }()),
      folder_time_(std::move(folder_time)),
      times_(pack_folders_.size()) {}

tandel::Result<bool> ObjectLookup::contains(const git_oid& id) {
  const int found = git_odb_exists_ext(odb_, &id, GIT_ODB_LOOKUP_NO_REFRESH);
  if (found < 0) return last_error(found);
  if (found == 1) return true;
  // The clock is read first: a folder's time read after it that lies a
  // granularity before it moves with any later change.
  const Time now = std::chrono::system_clock::now();
  bool changed = !times_trusted_;
  bool trusted = true;
  for (std::size_t i = 0; i < pack_folders_.size(); ++i) {
    const auto time = folder_time_(pack_folders_[i]);
    const std::optional<Time> value = time.ok() ? *time : std::nullopt;
    trusted = trusted && time.ok() && (!value || *value + kTimeGranularity <= now);
    changed = changed || !time.ok() || value != times_[i];
    times_[i] = value;
  }
  if (!changed) return false;
  times_trusted_ = trusted;
  if (const int rc = git_odb_refresh(odb_); rc != 0) {
    times_trusted_ = false;
    return last_error(rc);
  }
  ++refreshes_;
  const int found_now = git_odb_exists_ext(odb_, &id, GIT_ODB_LOOKUP_NO_REFRESH);
  if (found_now < 0) return last_error(found_now);
  return found_now == 1;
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

namespace {

// The error of an object that libgit2 did not find, from what `check` finds
// of it.
tandel::Error not_found_error(MissingObjectCheck& check, const ObjectId& id) {
  auto pack = check.find(id.to_git());
  if (!pack.ok()) return std::move(pack).error();
  if (*pack) {
    return tandel::Error("An object with id " + id.to_hex() + " is listed in pack " +
                         base::quoted_path(**pack) + " but could not be read from it");
  }
  return tandel::Error("An object with id " + id.to_hex() + " could not be found");
}

}  // namespace

std::optional<tandel::Error> lookup_error_unless_absent(int rc, const ObjectId& id,
                                                        git_repository* repo) {
  if (rc != GIT_ENOTFOUND) return last_error(rc);
  git_error_clear();
  // One check for both questions: it reads every pack index whole.
  const auto check = MissingObjectCheck::for_repository(repo);
  if (check->partial_clone()) {
    const auto pack = check->find(id.to_git());
    if (pack.ok() && !pack->has_value()) return std::nullopt;
  }
  return not_found_error(*check, id);
}

tandel::Error lookup_error(int rc, const ObjectId& id, git_repository* repo) {
  if (rc != GIT_ENOTFOUND) return last_error(rc);
  git_error_clear();
  return not_found_error(*MissingObjectCheck::for_repository(repo), id);
}

}  // namespace tandel::velto::git

/*
 * Checks, at most once per `PackCheck`, that every pack in the "pack" subfolder of each object
 * folder can be used, and then tells which pack lists a given object id. `check_packs` walks the
 * folders in their given order and each folder's names sorted. For each pack it reads the index
 * head with `read_index` and checks the pack against it with `check_pack`. The first failure
 * becomes the stored answer of every later `find`. Otherwise `find` searches the recorded packs in
 * order, one binary search per index file.
 */
#include "velto/git/pack_check.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/paths.h"
#include "platform/files.h"
#include "platform/regular_file.h"
#include "velto/git/repository.h"

namespace tandel::velto::git {
namespace {

constexpr std::string_view kPackSuffix = ".pack";
constexpr std::string_view kIndexSuffix = ".idx";

// Keeps the cause's error code and builds "<what> <quoted pack path>: <cause message>", so each
// error names the pack.
tandel::Error failure(const std::string& what, const std::string& path,
                      const tandel::Error& cause) {
  return tandel::Error(cause.code(), what + " " + base::quoted_path(path) + ": " + cause.message());
}

// The layout of the index at `index_path` and the checksum of the pack it
// describes, each read and checked as libgit2 does before it uses them.
tandel::Result<std::pair<PackIndexLayout, std::string>> read_index(const std::string& pack_path,
                                                                   const std::string& index_path) {
  auto reader = platform::RegularFileReader::open(index_path);
  if (!reader.ok()) return failure("cannot open the index of pack", pack_path, reader.error());
  const std::uint64_t size = reader->size();
  // A file shorter than the head is still read whole, and its real size is passed on, so
  // `parse_pack_index_head` can report it as cut short.
  auto head = reader->read_at(
      0, static_cast<std::size_t>(std::min<std::uint64_t>(size, kPackIndexHeadBytes)));
  if (!head.ok()) return failure("cannot read the index of pack", pack_path, head.error());
  auto layout = parse_pack_index_head(*head, size);
  if (!layout.ok()) return failure("damaged index of pack", pack_path, layout.error());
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
  // A pack too small to hold both its header and its trailing checksum is rejected before any
  // read.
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
  // The last `kPackIdBytes` of the pack are its checksum; a pack cut short ends in other bytes and
  // so differs here.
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

PackCheck::PackCheck(std::vector<std::string> object_folders)
    : object_folders_(std::move(object_folders)) {}

std::shared_ptr<PackCheck> PackCheck::for_repository(git_repository* repo) {
  std::vector<std::string> paths;
  for (ObjectFolder& folder : object_folders(repo)) paths.push_back(std::move(folder.path));
  return std::make_shared<PackCheck>(std::move(paths));
}

tandel::Status PackCheck::check_packs() {
  for (const std::string& folder : object_folders_) {
    const std::string dir = base::join_path(folder, "pack");
    const auto kind = platform::file_kind(dir, true);
    // A missing pack folder means no packs at all. Any other outcome of `file_kind`, errors
    // included, goes on to `list_directory`, which reports it.
    if (kind.ok() && *kind == platform::FileKind::kNotFound) continue;
    auto names = platform::list_directory(dir);
    if (!names.ok()) return failure("cannot list pack folder", dir, names.error());
    // Sorting gives a fixed order of packs, so an id held by two packs is always attributed to the
    // same one.
    std::sort(names->begin(), names->end());
    for (const std::string& name : *names) {
      if (!name.ends_with(kPackSuffix)) continue;
      const std::string pack_path = base::join_path(dir, name);
      const std::string index_path =
          pack_path.substr(0, pack_path.size() - kPackSuffix.size()) + std::string(kIndexSuffix);
      ASSIGN_OR_RETURN(index, read_index(pack_path, index_path));
      RETURN_IF_ERROR(check_pack(pack_path, index.first, index.second));
      packs_.push_back({pack_path, index_path, index.first});
    }
  }
  return {};
}

tandel::Result<bool> PackCheck::lists(const Pack& pack, const git_oid& id) const {
  const PackIndexLayout& layout = pack.layout;
  const unsigned first = id.id[0];
  // Fan-out entry k counts the ids whose first byte is at most k. The ids starting with byte b
  // therefore sit at [fanout[b-1], fanout[b]). For example, with fanout[0x0f]=3 and
  // fanout[0x10]=5, an id starting 0x10 can only be at rows 3 or 4.
  std::uint64_t low = first == 0 ? 0 : layout.fanout[first - 1];
  std::uint64_t high = layout.fanout[first];
  // An empty bucket is answered without opening the index file.
  if (low == high) return false;
  auto reader = platform::RegularFileReader::open(pack.index_path);
  if (!reader.ok()) return failure("cannot open the index of pack", pack.pack_path, reader.error());
  while (low < high) {
    const std::uint64_t middle = low + (high - low) / 2;
    // Row offsets use the layout's `id_stride`, so the same search reads both index versions;
    // version 1 rows are 24 bytes. Ids are sorted by raw bytes, which `memcmp` compares.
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

tandel::Result<std::optional<std::string>> PackCheck::find(const git_oid& id) {
  {
    base::MutexLock lock(mutex_);
    // `checked_` is filled once, so a failed check is never retried and its error is returned for
    // every id.
    if (!checked_) checked_ = check_packs();
    if (!checked_->ok()) return checked_->error();
  }
  // The first pack in folder and name order that lists the id is the answer; no pack yields an
  // empty optional.
  for (const Pack& pack : packs_) {
    ASSIGN_OR_RETURN(listed, lists(pack, id));
    if (listed) return std::optional<std::string>(pack.pack_path);
  }
  return std::optional<std::string>();
}

}  // namespace tandel::velto::git

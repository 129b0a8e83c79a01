#include "velto/build/build.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <future>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/paths.h"
#include "base/worker_pool.h"
#include "platform/files.h"
#include "velto/build/absent_objects.h"
#include "velto/build/build_driver.h"
#include "velto/build/filter.h"
#include "velto/exit_status.h"
#include "velto/format/index_check.h"
#include "velto/git/missing_object_check.h"
#include "velto/git/revision.h"
#include "velto/git/submodules.h"
#include "velto/grams/ngrams.h"
#include "velto/postings/spillable_index.h"

namespace tandel::velto {

namespace {

// `error` under the message `what`, which names every cause down to the
// first as well: the outermost message is all the result line shows.
tandel::Error with_cause(tandel::Error error, const std::string& what) {
  std::string message = what;
  for (const std::string& cause : error.chain()) message += ": " + cause;
  return std::move(error).context(std::move(message));
}

// The checkout of the submodule at `path` (relative to `worktree`, '/' as
// separator), or nothing when it is not checked out: its directory, or the
// directory's .git entry, does not exist. A checkout that is there but cannot
// be opened is an error: leaving it out would give an index without its files
// and report success.
tandel::Result<std::optional<git::Repository>> open_submodule(const std::string& worktree,
                                                              const std::string& path) {
  std::string dir = worktree;
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) dir = base::join_path(dir, std::string_view(path).substr(start, end - start));
    start = end + 1;
  }
  auto repository = git::Repository::open(dir);
  if (repository.ok()) return std::optional<git::Repository>(std::move(repository).value());
  const auto checkout = platform::file_kind(base::join_path(dir, ".git"), false);
  if (checkout.ok() && *checkout == platform::FileKind::kNotFound) {
    return std::optional<git::Repository>();
  }
  return with_cause(std::move(repository).error(),
                    "failed to open submodule " + base::quoted_path(path));
}

// Choosing the submodules can read the whole git index (when the worktree
// has no .gitmodules): it is done beside the main repository's build, on a
// handle of its own.
tandel::Result<SubmoduleSelection> choose_submodules(const git::Repository& repo) {
  ASSIGN_OR_RETURN(local, repo.reopen());
  return select_submodule_targets(local);
}

std::vector<RawObjectId> absent_ids(const std::vector<git::ObjectId>& ids) {
  std::vector<RawObjectId> out;
  out.reserve(ids.size());
  for (const git::ObjectId& id : ids) out.push_back(id.bytes);
  sort_distinct(out);
  return out;
}

// Whether the objects `absent` that a build of `repo` skipped are still
// lawfully absent: a gitlink's commit (one of `gitlinks`) in any repository,
// any other object only while `repo` is a partial clone. An index built when
// a missing blob was taken for absent elsewhere is built again, and fails.
bool still_lawfully_absent(const std::vector<RawObjectId>& absent,
                           std::vector<git::ObjectId> gitlinks, const git::Repository& repo) {
  std::sort(gitlinks.begin(), gitlinks.end());
  const bool only_gitlinks = std::all_of(absent.begin(), absent.end(), [&](const RawObjectId& id) {
    return std::binary_search(gitlinks.begin(), gitlinks.end(), git::ObjectId{id});
  });
  return only_gitlinks || git::is_partial_clone(repo.raw());
}

// The accepted-entries count of the index built from `recorded`, when the
// repository as it stands gives the same inputs: the same filter, the same
// submodules with the same commits, checked out as they were and built with
// the same outcome, and every object that was absent still absent, and
// lawfully (still_lawfully_absent). Nothing when anything differs. It walks
// the trees for the count and reads no blob.
// Errors: those a build would stop at too (the main repository's walk, the
// submodule definitions, a checkout that cannot be opened).
tandel::Result<std::optional<std::uint64_t>> count_if_unchanged(const BuildInputs& recorded,
                                                                const git::Repository& repo,
                                                                const std::string& worktree,
                                                                const git::ObjectId& commit,
                                                                const IndexFilter& filter) {
  constexpr std::optional<std::uint64_t> kChanged;
  if (recorded.filter != filter.name()) return kChanged;
  {
    ASSIGN_OR_RETURN(local, repo.reopen());
    ASSIGN_OR_RETURN(arrived, any_object_present(local, recorded.absent));
    if (arrived) return kChanged;
  }
  std::future<tandel::Result<SubmoduleSelection>> choosing;
  try {
    choosing = std::async(std::launch::async, choose_submodules, std::cref(repo));
  } catch (const std::system_error&) {
    // Done in turn instead.
  }
  std::vector<git::ObjectId> gitlinks;
  auto main_count = count_accepted_entries(repo, commit, std::nullopt, filter, &gitlinks);
  auto submodules = choosing.valid() ? choosing.get() : choose_submodules(repo);
  if (!main_count.ok()) return std::move(main_count).error();
  if (!submodules.ok()) return std::move(submodules).error();
  const std::vector<SubmoduleTarget>& targets = submodules->targets;
  if (targets.size() != recorded.submodules.size()) return kChanged;
  if (!still_lawfully_absent(recorded.absent, std::move(gitlinks), repo)) return kChanged;

  std::uint64_t count = *main_count;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const SubmoduleTarget& target = targets[i];
    const SubmoduleInputs& was = recorded.submodules[i];
    if (target.path != was.path || target.id.bytes != was.commit) return kChanged;
    ASSIGN_OR_RETURN(checkout, open_submodule(worktree, target.path));
    if (!checkout || was.state == SubmoduleState::kNotCheckedOut) {
      if (checkout || was.state != SubmoduleState::kNotCheckedOut) return kChanged;
      continue;
    }
    ASSIGN_OR_RETURN(arrived, any_object_present(*checkout, was.absent));
    if (arrived) return kChanged;
    std::vector<git::ObjectId> submodule_gitlinks;
    const auto counted =
        count_accepted_entries(*checkout, target.id, target.path, filter, &submodule_gitlinks);
    if (counted.ok() != (was.state == SubmoduleState::kIndexed)) return kChanged;
    if (!still_lawfully_absent(was.absent, std::move(submodule_gitlinks), *checkout)) {
      return kChanged;
    }
    if (counted.ok()) count += *counted;
  }
  return std::optional<std::uint64_t>(count);
}

}  // namespace

tandel::Result<std::pair<std::uint64_t, DiskIndex>> build_with_git(
    std::unique_ptr<IndexBuilder> builder, const git::Repository& repo, const std::string& worktree,
    const git::ObjectId& commit, const std::string& output_dir, const IndexFilter& filter,
    base::WorkerPool& pool, const PrepareRevisionCount& prepare_count) {
  // When the commit's index is complete already and was built from what the
  // repository holds now, nothing would be written: each repository is only
  // walked for its count, and no blob is read. An index of other inputs is
  // built again, and replaced when it is written.
  const std::string hex = builder->commit().to_hex();
  const std::string index_dir = base::join_path(output_dir, hex);
  if (is_complete_index(index_dir, hex)) {
    if (const auto recorded = read_build_inputs(index_dir)) {
      ASSIGN_OR_RETURN(reused,
                       count_if_unchanged(*recorded, repo, worktree, builder->commit(), filter));
      if (reused) return std::pair<std::uint64_t, DiskIndex>(*reused, DiskIndex{index_dir, {}});
    }
  }
  // Counting the revision reads every commit of the history when there is no
  // commit-graph. It starts with the build and goes on beside the merge
  // until metadata.json is written; only its set-up, which can fail, is
  // waited for before the merge.
  std::promise<tandel::Status> count_ready;
  std::future<tandel::Status> ready = count_ready.get_future();
  const auto count_revision = [&repo, &commit, &prepare_count, &count_ready]() -> std::uint64_t {
    std::optional<git::Repository> local;  // outlives the walk, which reads through it
    std::function<std::uint64_t()> walk;
    // Every way out of the set-up reaches the waiter: its error, or what it threw.
    tandel::Status set_up;
    try {
      set_up = [&]() -> tandel::Status {
        ASSIGN_OR_RETURN(opened, repo.reopen());
        local.emplace(std::move(opened));
        ASSIGN_OR_RETURN(prepared, prepare_count(local->raw(), commit.to_git()));
        walk = std::move(prepared);
        return {};
      }();
    } catch (const std::bad_alloc&) {
      set_up = out_of_memory_error();
    } catch (...) {
      count_ready.set_exception(std::current_exception());
      return 0;
    }
    const bool walk_ready = set_up.ok();
    count_ready.set_value(std::move(set_up));
    return walk_ready ? walk() : 0;
  };
  std::future<tandel::Result<SubmoduleSelection>> choosing;
  std::future<std::uint64_t> counting;
  try {
    choosing = std::async(std::launch::async, choose_submodules, std::cref(repo));
    counting = std::async(std::launch::async, count_revision);
  } catch (const std::system_error&) {
    // Done in turn instead.
  }
  BuildInputs inputs;
  inputs.filter = std::string(filter.name());
  auto main_build = build_from_repo(*builder, repo, builder->commit(), std::nullopt, filter, pool);
  auto submodules = choosing.valid() ? choosing.get() : choose_submodules(repo);
  if (!main_build.ok()) return std::move(main_build).error();
  std::uint64_t count = *main_build;
  if (!submodules.ok()) return std::move(submodules).error();
  // A .gitmodules that a partial clone lacks is recorded like its blobs:
  // once it arrives, the submodules it names may be built.
  if (submodules->absent_definitions)
    builder->record_absent_object(*submodules->absent_definitions);
  inputs.absent = absent_ids(builder->take_absent_objects());

  for (const SubmoduleTarget& target : submodules->targets) {
    SubmoduleInputs recorded{target.path, target.id.bytes, SubmoduleState::kNotCheckedOut, {}};
    auto submodule = open_submodule(worktree, target.path);
    if (!submodule.ok()) return std::move(submodule).error();
    if (*submodule) {
      auto built = build_from_repo(*builder, **submodule, target.id, target.path, filter, pool);
      // Other failures of a submodule only leave it out, but a failed spill
      // lost postings of files from every repository built so far, and an
      // object that could not be read would leave the index short.
      if (auto failure = builder->fatal_failure()) return std::move(*failure);
      if (built.ok()) count += *built;
      recorded.state = built.ok() ? SubmoduleState::kIndexed : SubmoduleState::kFailed;
      recorded.absent = absent_ids(builder->take_absent_objects());
    }
    inputs.submodules.push_back(std::move(recorded));
  }

  std::uint64_t counted_in_turn = 0;
  if (!counting.valid()) counted_in_turn = count_revision();
  if (auto set_up = ready.get(); !set_up.ok()) return std::move(set_up).error();
  const RevisionSource revision = [&counting, counted_in_turn] {
    return counting.valid() ? counting.get() : counted_in_turn;
  };

  std::unique_ptr<SpillableIndex> index = builder->take_index();
  const std::string hasher_id(index->hasher().name());
  // The paths are made into strings on a worker: its heap takes huge pages,
  // where on the main thread's heap every 4 KiB page faulted in apart (18 ms
  // against 3 for 50,000 paths).
  auto taken = pool.install([&]() noexcept -> std::optional<std::vector<std::string>> {
    try {
      return builder->take_files();
    } catch (const std::bad_alloc&) {
      return std::nullopt;
    }
  });
  if (!taken) return out_of_memory_error();
  std::vector<std::string> files = std::move(*taken);
  const git::ObjectId indexed = builder->commit();
  builder.reset();

  auto merge = finalize_postings(std::move(index));
  if (!merge.ok()) return with_cause(std::move(merge).error(), "failed to finalize index");

  auto written = serialize_streaming(output_dir, indexed.bytes, revision, std::move(files),
                                     std::move(merge).value(), hasher_id, {}, inputs, &pool);
  if (!written.ok()) return with_cause(std::move(written).error(), "failed to serialize index");
  return std::pair<std::uint64_t, DiskIndex>(count, std::move(written).value());
}

}  // namespace tandel::velto

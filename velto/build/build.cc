#include "velto/build/build.h"

#include <optional>
#include <string>
#include <vector>

#include "velto/build/build_driver.h"
#include "velto/git/revision.h"
#include "velto/git/submodules.h"
#include "velto/grams/ngrams.h"
#include "velto/postings/spillable_index.h"

namespace tandel::velto {

tandel::Result<std::pair<std::uint64_t, DiskIndex>> build_with_git(
    std::unique_ptr<IndexBuilder> builder, const git::Repository& repo,
    const std::filesystem::path& worktree, const git::ObjectId& commit,
    const std::filesystem::path& output_dir, const IndexFilter& filter, base::WorkerPool& pool) {
  auto main_build = build_from_repo(*builder, repo, builder->commit(), std::nullopt, filter, pool);
  if (!main_build.ok()) return std::move(main_build).error();
  std::uint64_t count = *main_build;

  auto local = repo.reopen();
  if (!local.ok()) return std::move(local).error();

  auto targets = select_submodule_targets(*local);
  if (!targets.ok()) return std::move(targets).error();
  for (const SubmoduleTarget& target : *targets) {
    const std::filesystem::path dir =
        worktree / std::filesystem::path(target.path).make_preferred();
    auto submodule = git::Repository::open(dir.string());
    if (!submodule.ok()) continue;  // not checked out
    auto built = build_from_repo(*builder, *submodule, target.id, target.path, filter, pool);
    // Other failures of a submodule only leave it out, but a failed spill lost
    // postings of files from every repository built so far.
    if (auto failure = builder->spill_failure()) return std::move(*failure);
    if (built.ok()) count += *built;
  }

  auto revision = count_git_revision(local->raw(), commit.to_git());
  if (!revision.ok()) return std::move(revision).error();

  std::unique_ptr<SpillableIndex> index = builder->take_index();
  const std::string hasher_id(index->hasher().name());
  std::vector<std::string> files = builder->take_files();
  const git::ObjectId indexed = builder->commit();
  builder.reset();

  auto merge = finalize_postings(std::move(index));
  if (!merge.ok()) return std::move(merge).error().context("failed to finalize index");

  auto written = serialize_streaming(output_dir, indexed.bytes, *revision, std::move(files),
                                     std::move(merge).value(), hasher_id, {}, &pool);
  if (!written.ok()) return std::move(written).error().context("failed to serialize index");
  return std::pair<std::uint64_t, DiskIndex>(count, std::move(written).value());
}

}  // namespace tandel::velto

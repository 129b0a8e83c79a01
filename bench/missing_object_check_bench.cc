// What the check of the object folders costs once an object is not found:
// every pack's index read whole and its trailing SHA-1 verified, the pack's
// header and trailing checksum compared with it. A build pays it once per
// repository, and only when an object is missing (a partial clone's blobs,
// or a fault); a build whose objects are all there never runs it.
//
// The fixture is one pack of N small blobs written by git fast-import, the
// shape of a large repository's single pack (1,000,000 objects: a 28 MiB
// index, about what a repository of a few hundred thousand commits has).
// Counters: the index's size and the rate at which it is checked.
//
// Then what each later lookup costs, the check done: a partial clone looks up
// every blob that libgit2 did not find, most of its blobs.
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <git2.h>

#include "platform/files.h"
#include "velto/git/missing_object_check.h"

namespace tandel::velto::git {
namespace {

namespace fs = std::filesystem;

// A bare repository of `objects` blobs in one pack; made once per size.
std::string pack_of(std::size_t objects) {
  const std::string dir = platform::path_text(fs::temp_directory_path()) +
                          "/velto-missing-object-check-bench/" + std::to_string(objects);
  const std::string objects_dir = dir + "/objects";
  if (fs::exists(platform::fs_path(dir + "/ready"))) return objects_dir;
  fs::remove_all(platform::fs_path(dir));
  fs::create_directories(platform::fs_path(dir));
  const std::string init = "git init -q --bare '" + dir + "'";
  if (std::system(init.c_str()) != 0) return {};
  const std::string import = "git -C '" + dir + "' fast-import --quiet";
  FILE* pipe = popen(import.c_str(), "w");
  if (pipe == nullptr) return {};
  for (std::size_t i = 0; i < objects; ++i) {
    const std::string content = "blob number " + std::to_string(i) + "\n";
    std::fprintf(pipe, "blob\ndata %zu\n%s\n", content.size(), content.c_str());
  }
  if (pclose(pipe) != 0) return {};
  std::FILE* ready = std::fopen((dir + "/ready").c_str(), "w");
  if (ready != nullptr) std::fclose(ready);
  return objects_dir;
}

void BM_CheckAfterAnObjectIsNotFound(benchmark::State& state) {
  const std::string objects_dir = pack_of(static_cast<std::size_t>(state.range(0)));
  if (objects_dir.empty()) {
    state.SkipWithError("git could not make the fixture");
    return;
  }
  std::uintmax_t index_bytes = 0;
  for (const auto& entry : fs::directory_iterator(platform::fs_path(objects_dir + "/pack"))) {
    if (entry.path().extension() == ".idx") index_bytes += entry.file_size();
  }
  git_oid absent{};
  for (auto _ : state) {
    MissingObjectCheck check(ObjectFolders{{{objects_dir, 0}}, {}}, true);
    const auto found = check.find(absent);
    if (!found.ok() || found->has_value()) state.SkipWithError("the check failed");
  }
  state.counters["index_MiB"] = static_cast<double>(index_bytes) / (1 << 20);
  state.counters["index_bytes/s"] =
      benchmark::Counter(static_cast<double>(index_bytes) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CheckAfterAnObjectIsNotFound)
    ->Arg(50'000)
    ->Arg(1'000'000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_FindAbsentObject(benchmark::State& state) {
  const std::string objects_dir = pack_of(static_cast<std::size_t>(state.range(0)));
  if (objects_dir.empty()) {
    state.SkipWithError("git could not make the fixture");
    return;
  }
  MissingObjectCheck check(ObjectFolders{{{objects_dir, 0}}, {}}, true);
  // Ids spread over the whole index, as blob ids are; none is in the pack.
  constexpr std::size_t kIds = 4096;
  std::vector<git_oid> ids(kIds);
  std::mt19937_64 random(kIds);
  for (git_oid& id : ids) {
    for (unsigned char& byte : id.id) byte = static_cast<unsigned char>(random());
  }
  std::size_t next = 0;
  for (auto _ : state) {
    const auto found = check.find(ids[next++ % kIds]);
    if (!found.ok() || found->has_value()) state.SkipWithError("the lookup failed");
  }
}
BENCHMARK(BM_FindAbsentObject)->Arg(50'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tandel::velto::git

BENCHMARK_MAIN();

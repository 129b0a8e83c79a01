// Paths per second through the path filters, on the relative paths of this
// machine's /usr/include and /usr/share trees. The "AllGlobsInOneSet" run is
// the baseline the matcher's hashed exact names and suffixes are measured
// against: every table glob in one RE2 set, asked about every file name.
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>
#include <re2/re2.h>
#include <re2/set.h>

#include "filetypes/glob.h"
#include "filetypes/path_components.h"
#include "filetypes/type_table.h"
#include "velto/build/filter.h"

namespace {

// Caps the sample so setup and each iteration stay bounded; both roots share the cap.
constexpr std::size_t kMaxPaths = 200'000;

const std::vector<std::string>& sample_paths() {
  // Built once. Each root is walked with permission-denied folders skipped; the first error ends
  // that root's walk, and reaching kMaxPaths ends both. Paths are stored relative to /usr, so
  // /usr/include/stdio.h becomes include/stdio.h.
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> out;
    for (const char* root : {"/usr/include", "/usr/share"}) {
      std::error_code ec;
      namespace fs = std::filesystem;
      for (fs::recursive_directory_iterator
               it(root, fs::directory_options::skip_permission_denied, ec),
           end;
           it != end && out.size() < kMaxPaths; it.increment(ec)) {
        if (ec) break;
        if (!it->is_directory(ec)) out.push_back(it->path().lexically_relative("/usr").string());
      }
    }
    return out;
  }();
  return paths;
}

// Asks `accepts` about every sample path in each iteration; reports paths per
// second and the share it accepted.
template <typename Accepts>
void run_paths(benchmark::State& state, const Accepts& accepts) {
  const auto& paths = sample_paths();
  std::size_t accepted = 0;
  for (auto _ : state) {
    // A true result adds 1, so accepted counts accepted paths over all iterations.
    for (const std::string& path : paths) accepted += accepts(path);
  }
  benchmark::DoNotOptimize(accepted);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * paths.size()));
  // accepted divided by iterations times paths gives the share; kAvgThreads divides the value
  // summed over threads by the thread count, so threaded runs report the same share.
  state.counters["accepted_share"] = benchmark::Counter(
      static_cast<double>(accepted) / static_cast<double>(state.iterations() * paths.size()),
      benchmark::Counter::kAvgThreads);
}

void run_filter(benchmark::State& state, const tandel::velto::IndexFilter& filter) {
  run_paths(state, [&filter](const std::string& path) { return filter.should_index(path); });
}

void NoFilter(benchmark::State& state) {
  // Built once and shared by all 8 threads of the threaded run.
  static const auto filter = tandel::velto::make_filter(tandel::velto::FilterKind::kNoFilter);
  run_filter(state, *filter);
}

void HiddenFileFilter(benchmark::State& state) {
  static const auto filter =
      tandel::velto::make_filter(tandel::velto::FilterKind::kHiddenFileFilter);
  run_filter(state, *filter);
}

void RipgrepDefaultFilter(benchmark::State& state) {
  static const auto filter =
      tandel::velto::make_filter(tandel::velto::FilterKind::kRipgrepDefaultFilter);
  run_filter(state, *filter);
}

void AllGlobsInOneSet(benchmark::State& state) {
  // Latin-1 encoding makes patterns match bytes one for one, and ANCHOR_BOTH makes each glob match
  // the whole file name. The loop over names adds every glob of a row once per name, so a row with
  // 2 names and 3 globs adds 6 patterns.
  static const auto set = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    auto s = std::make_unique<RE2::Set>(options, RE2::ANCHOR_BOTH);
    for (const auto& row : tandel::filetypes::kBuiltinTypeTable) {
      for (std::size_t n = 0; n < row.names.size(); ++n) {
        for (std::string_view glob : row.globs) {
          auto parsed = tandel::filetypes::parse_glob(glob);
          s->Add(tandel::filetypes::glob_to_regex(*parsed), nullptr);
        }
      }
    }
    // An RE2::Set must be compiled before Match is called.
    s->Compile();
    return s;
  }();
  run_paths(state, [](const std::string& path) {
    // Hidden paths are rejected before any glob is tried; a path with no file name is rejected
    // too.
    if (tandel::velto::has_hidden_component(path)) return false;
    const auto name = tandel::filetypes::file_name(path);
    return name && set->Match(*name, nullptr);
  });
}

BENCHMARK(NoFilter)->Unit(benchmark::kMillisecond);
BENCHMARK(HiddenFileFilter)->Unit(benchmark::kMillisecond);
BENCHMARK(RipgrepDefaultFilter)->Unit(benchmark::kMillisecond);
// Real time is used so the rate reflects wall-clock throughput across the 8 threads.
BENCHMARK(RipgrepDefaultFilter)->Unit(benchmark::kMillisecond)->Threads(8)->UseRealTime();
BENCHMARK(AllGlobsInOneSet)->Unit(benchmark::kMillisecond);
BENCHMARK(AllGlobsInOneSet)->Unit(benchmark::kMillisecond)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Gram hashing throughput on real source lines (the headers under /usr/include),
// and CRC-32C by instruction against CRC-32C by table.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "velto/grams/crc32c.h"
#include "velto/grams/freq.h"
#include "velto/grams/ngrams.h"

namespace {

// lines holds views into the strings of files, so files must not change once lines are built.
struct Corpus {
  std::vector<std::string> files;
  std::vector<std::vector<std::string_view>> lines;  // per file, terminators removed
  std::size_t line_bytes = 0;
};

// Up to 64 MiB of headers, split into lines as the indexer splits them.
const Corpus& corpus() {
  // Files are all read before any line is split: growing files could move the strings, including
  // short ones kept inline, and leave views dangling. The 64 MiB cap is checked before each read,
  // so the last file can overshoot it by up to 2 MiB.
  static const Corpus corpus_data = [] {
    Corpus c;
    std::size_t total = 0;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it("/usr/include", ec), end;
         !ec && it != end && total < (64u << 20); it.increment(ec)) {
      // Files over 2 MiB are skipped; a size that cannot be read comes back as the largest value
      // and is skipped too.
      if (!it->is_regular_file(ec) || it->file_size(ec) > (2u << 20)) continue;
      std::ifstream in(it->path(), std::ios::binary);
      c.files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      total += c.files.back().size();
    }
    for (const std::string& text : c.files) {
      auto& lines = c.lines.emplace_back();
      std::size_t start = 0;
      // Each line is stored without its terminator. "ab\r\ncd\n" gives "ab" and "cd", with no
      // empty line after the final newline. line_bytes counts only line contents.
      while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::size_t stop = nl == std::string::npos ? text.size() : nl;
        std::size_t len = stop - start;
        // A '\r' is dropped only before a '\n'; len > 0 keeps stop - 1 from reading before the
        // line's start.
        if (nl != std::string::npos && len > 0 && text[stop - 1] == '\r') --len;
        lines.push_back(std::string_view(text).substr(start, len));
        c.line_bytes += len;
        start = nl == std::string::npos ? text.size() : nl + 1;
      }
    }
    return c;
  }();
  return corpus_data;
}

void BM_HashLineAll(benchmark::State& state) {
  const Corpus& c = corpus();
  const tandel::velto::SparseFreqHasher hasher;
  std::vector<std::uint32_t> grams;
  std::size_t gram_count = 0;
  for (auto _ : state) {
    for (const auto& file : c.lines) {
      // Cleared per file, so grams holds one file's lines at a time while gram_count totals across
      // all files and iterations.
      grams.clear();
      for (std::string_view line : file) hasher.hash_line_all(line, grams);
      gram_count += grams.size();
      benchmark::DoNotOptimize(grams.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.line_bytes));
  // Grams divided by line bytes over the whole run, e.g. 3,000 grams on 1,000 bytes gives 3.
  state.counters["grams_per_byte"] =
      static_cast<double>(gram_count) / static_cast<double>(state.iterations() * c.line_bytes);
  state.counters["corpus_MiB"] = static_cast<double>(c.line_bytes) / (1 << 20);
}
BENCHMARK(BM_HashLineAll)->Unit(benchmark::kMillisecond);

// The weight lookups alone: the floor under hash_line_all.
void BM_BigramWeights(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    std::uint32_t sum = 0;
    for (const auto& file : c.lines) {
      for (std::string_view line : file) {
        // p + 1 < size pairs bytes p and p+1 without underflow; an empty or one-byte line
        // contributes nothing.
        for (std::size_t p = 0; p + 1 < line.size(); ++p) {
          sum += tandel::velto::bigram_weight(static_cast<std::uint8_t>(line[p]),
                                              static_cast<std::uint8_t>(line[p + 1]));
        }
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.line_bytes));
}
BENCHMARK(BM_BigramWeights)->Unit(benchmark::kMillisecond);

// The checksum function is a template parameter, so each variant is compiled with its call fixed.
template <std::uint32_t (*Crc)(const void*, std::size_t)>
void BM_Crc32c(benchmark::State& state) {
  if (Crc == tandel::velto::crc32c_hardware && !tandel::velto::crc32c_hardware_available()) {
    state.SkipWithError("no SSE4.2 on this processor");
    return;
  }
  const auto size = static_cast<std::size_t>(state.range(0));
  // 64 spare bytes let the start offset cycle 0..63 (63 wraps to 0) while offset + size stays in
  // bounds, so calls start at every alignment.
  std::vector<unsigned char> data(size + 64);
  // Seed 1 gives the same data on every run.
  std::mt19937 rng(1);
  for (auto& b : data) b = static_cast<unsigned char>(rng());
  std::size_t offset = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Crc(data.data() + offset, size));
    offset = (offset + 1) & 63;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
// 5, 64 and 4096 bytes cover short, cache-line and page-sized inputs.
BENCHMARK(BM_Crc32c<tandel::velto::crc32c_hardware>)
    ->Name("BM_Crc32cHardware")
    ->Arg(5)
    ->Arg(64)
    ->Arg(4096);
BENCHMARK(BM_Crc32c<tandel::velto::crc32c_table>)
    ->Name("BM_Crc32cTable")
    ->Arg(5)
    ->Arg(64)
    ->Arg(4096);

}  // namespace

BENCHMARK_MAIN();

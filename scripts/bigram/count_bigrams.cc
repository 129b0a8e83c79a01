// Counts the bigrams of the text files under one directory, as the indexer
// would see them: only files that it would index contribute.
//
// Usage: count_bigrams DIR
// Prints "files BYTES" and then one "KEY COUNT" line per bigram key seen, where
// KEY = first byte | second byte << 8, both in decimal.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kMaxFileSize = 2 * 1024 * 1024;
constexpr std::size_t kMaxAverageLine = 1024;

bool valid_utf8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    unsigned min;
    unsigned cp;
    if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += extra + 1;
  }
  return true;
}

// The indexer's document rules: at least one line of 3 bytes or more, and an
// average line (terminators removed) of at most 1,024 bytes.
bool indexable(const std::string& s) {
  std::size_t lines = 0;
  std::size_t bytes = 0;
  bool long_enough = false;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t nl = s.find('\n', start);
    std::size_t end = nl == std::string::npos ? s.size() : nl;
    std::size_t len = end - start;
    if (nl != std::string::npos && len > 0 && s[end - 1] == '\r') --len;
    ++lines;
    bytes += len;
    long_enough |= len >= 3;
    start = nl == std::string::npos ? s.size() : nl + 1;
  }
  return lines > 0 && long_enough && bytes / lines <= kMaxAverageLine;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: count_bigrams DIR\n";
    return 2;
  }
  std::vector<std::uint64_t> counts(65536);
  std::uint64_t files = 0;
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(argv[1], ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const auto size = it->file_size(ec);
    if (ec || size > kMaxFileSize) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!valid_utf8(text) || !indexable(text)) continue;
    ++files;
    total += text.size();
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i + 1 < text.size(); ++i) ++counts[p[i] | (p[i + 1] << 8)];
  }
  if (ec) {
    std::cerr << "count_bigrams: " << argv[1] << ": " << ec.message() << "\n";
    return 1;
  }
  std::cout << "files " << files << " " << total << "\n";
  for (std::size_t key = 0; key < counts.size(); ++key) {
    if (counts[key] != 0) std::cout << key << " " << counts[key] << "\n";
  }
  return 0;
}

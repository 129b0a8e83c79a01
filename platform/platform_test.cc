/*
 * Tests the platform layer's portable calls: error text, memory figures and mappings, path
 * resolution, random bytes, environment reads and random alphanumeric names. Each test calls the
 * public functions directly, then checks what the operating system must show afterwards, such as
 * resident memory growing once pages are written, or the flags of a mapping in /proc. The heap
 * test is built only for glibc on Linux without sanitizers. It skips itself where transparent huge
 * pages are off, or where the thread was handed the main heap.
 */
#include "platform/platform.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include "platform/win32/text_win32.h"
#else
#include <absl/base/config.h>
#include <stdlib.h>
#include <unistd.h>
#endif

namespace tandel::platform {
namespace {

TEST(Platform, OsErrorTextCarriesCode) {
  std::string text = os_error_text(ENOENT);
  // The text must carry the code in the form " (os error N)", so the number can be found whatever
  // the system's wording is.
  EXPECT_NE(text.find(" (os error " + std::to_string(ENOENT) + ")"), std::string::npos) << text;
  // Being longer than a bare suffix means some system description comes before it.
  EXPECT_GT(text.size(), std::string(" (os error 2)").size());
}

// 64 MiB (64 << 20) is a floor any real machine clears, while the failure value 0 does not.
TEST(Platform, TotalPhysicalMemoryIsPlausible) { EXPECT_GT(total_physical_memory(), 64ull << 20); }

TEST(Platform, ResidentMemoryFollowsTouchedPages) {
  const std::uint64_t before = resident_memory_bytes();
  ASSERT_GT(before, 0u);
  // Writing 64 MiB of ones makes every page resident. The check asks for only half of that, which
  // leaves room for pages that are counted late or reclaimed.
  constexpr std::size_t kBytes = std::size_t{64} << 20;
  std::vector<char> touched(kBytes, 1);
  const std::uint64_t after = resident_memory_bytes();
  EXPECT_GE(after, before + kBytes / 2) << before << " then " << after;
  EXPECT_LT(after, total_physical_memory());
  // Reading the last byte after the second measurement keeps the vector in use until then.
  EXPECT_EQ(touched[kBytes - 1], 1);
}

TEST(Platform, MappedMemoryIsZeroedAndWritableToItsLastByte) {
  // 3 MiB is not a multiple of the 2 MiB huge page, so the huge-page path must trim a partial tail
  // and still leave the last byte usable.
  constexpr std::size_t kBytes = std::size_t{3} << 20;
  for (bool huge_pages : {false, true}) {
    void* data = map_memory(kBytes, huge_pages);
    ASSERT_NE(data, nullptr) << huge_pages;
    // Through volatile, each read and write really goes to the mapping instead of being folded
    // away.
    auto* bytes = static_cast<volatile unsigned char*>(data);
    EXPECT_EQ(bytes[0], 0) << huge_pages;
    EXPECT_EQ(bytes[kBytes - 1], 0) << huge_pages;
    bytes[0] = 1;
    bytes[kBytes - 1] = 2;
    EXPECT_EQ(bytes[0], 1) << huge_pages;
    EXPECT_EQ(bytes[kBytes - 1], 2) << huge_pages;
#ifndef _WIN32
    if (huge_pages) {
      // On the huge-page path the returned start must sit on a 2 MiB boundary.
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data) % (std::uintptr_t{2} << 20), 0u) << data;
    }
#endif
    unmap_memory(data, kBytes);
  }
}

#if defined(__linux__) && defined(__GLIBC__) && !defined(ABSL_HAVE_ADDRESS_SANITIZER) && \
    !defined(ABSL_HAVE_THREAD_SANITIZER) && !defined(ABSL_HAVE_MEMORY_SANITIZER)
// The flags ("VmFlags:") of the mapping that holds `at`, from /proc/self/smaps.
std::string mapping_flags(std::uintptr_t at) {
  // A line whose start parses as hex "start-end" opens a mapping and sets whether `at` lies inside
  // it. The first "VmFlags:" line seen while inside is returned. An empty string means the address
  // was never found.
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> start >> dash >> end && dash == '-') {
      inside = start <= at && at < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return {};
}

TEST(Platform, AThreadsHeapIsAdvisedForHugePages) {
  std::ifstream mode_file("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string mode;
  std::getline(mode_file, mode);
  // An unreadable mode file or a "[never]" mode leaves nothing for madvise to mark, so the test is
  // skipped rather than failed.
  if (mode.empty() || mode.find("[never]") != std::string::npos) {
    GTEST_SKIP() << "no transparent huge pages here";
  }
  std::string flags;
  bool main_heap = false;
  // The work runs on a fresh thread because the advice targets the calling thread's own heap.
  std::thread([&] {
    advise_thread_heap_huge_pages();
    void* block = std::malloc(4096);
    const auto at = reinterpret_cast<std::uintptr_t>(block);
    // An address below the current program break lies in the main heap, which is not a per-thread
    // reservation.
    main_heap = at < reinterpret_cast<std::uintptr_t>(::sbrk(0));
    flags = mapping_flags(at);
    std::free(block);
  }).join();
  if (main_heap) GTEST_SKIP() << "the thread was given the main heap";
  // " hg" in VmFlags is the kernel's mark for a range advised with MADV_HUGEPAGE.
  EXPECT_NE(flags.find(" hg"), std::string::npos) << flags;
}
#endif

TEST(Platform, CanonicalPathOfCurrentDirectory) {
  auto cwd = current_directory();
  ASSERT_TRUE(cwd.ok());
  auto canon = canonical_path(".");
  ASSERT_TRUE(canon.ok()) << canon.error().message();
  // Resolving the canonical form again must give the same text back.
  auto again = canonical_path(*canon);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*canon, *again);
#ifdef _WIN32
  EXPECT_EQ(canon->rfind("\\\\?\\", 0), 0u) << *canon;  // the extended \\?\ form
#else
  EXPECT_EQ(canon->front(), '/');
#endif
}

TEST(Platform, CanonicalPathOfMissingFileFails) {
  auto canon = canonical_path("definitely/not/here/xyz");
  ASSERT_FALSE(canon.ok());
  // Failures must carry the os error code in their message.
  EXPECT_NE(canon.error().message().find("(os error "), std::string::npos);
}

TEST(Platform, RandomBytesDiffer) {
  std::array<unsigned char, 32> a{}, b{};
  ASSERT_TRUE(random_bytes(a.data(), a.size()).ok());
  ASSERT_TRUE(random_bytes(b.data(), b.size()).ok());
  // Two 32-byte draws match by chance with probability 2^-256, so equal arrays mean the bytes were
  // not random.
  EXPECT_NE(a, b);
}

// Sets a variable, or removes it when value is null. A failed ASSERT here ends only this helper,
// not the calling test.
void set_test_variable(const char* name, const char* value) {
#ifdef _WIN32
  ASSERT_TRUE(SetEnvironmentVariableW(win32::widen(name).c_str(),
                                      value ? win32::widen(value).c_str() : nullptr));
#else
  ASSERT_EQ(value ? ::setenv(name, value, 1) : ::unsetenv(name), 0);
#endif
}

TEST(Platform, EnvironmentVariablesReadAsSetOrNot) {
  // Non-ASCII bytes that form valid UTF-8, since environment_variable turns invalid UTF-8 into
  // "absent".
  set_test_variable("TANDEL_PLATFORM_TEST_VAR", "value \xC3\xA9");
  set_test_variable("TANDEL_PLATFORM_TEST_EMPTY", "");
  set_test_variable("TANDEL_PLATFORM_TEST_UNSET", nullptr);
  EXPECT_EQ(environment_variable("TANDEL_PLATFORM_TEST_VAR"), "value \xC3\xA9");
  // An empty value counts as present and reads back as an empty string, unlike an unset one.
  EXPECT_TRUE(environment_variable_present("TANDEL_PLATFORM_TEST_EMPTY"));
  EXPECT_EQ(environment_variable("TANDEL_PLATFORM_TEST_EMPTY"), "");
  EXPECT_FALSE(environment_variable_present("TANDEL_PLATFORM_TEST_UNSET"));
  EXPECT_EQ(environment_variable("TANDEL_PLATFORM_TEST_UNSET"), std::nullopt);
}

}  // namespace
}  // namespace tandel::platform

#include "platform/temp_name.h"

namespace tandel::platform {
namespace {

TEST(TempName, AlphanumericPartsOfTheAskedLengthDiffer) {
  auto a = random_alphanumeric(16);
  auto b = random_alphanumeric(16);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 16u);
  // Every character must be an ASCII letter or digit.
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
            std::string::npos);
  EXPECT_NE(*a, *b);
  // A length of zero gives an empty string, not an error.
  EXPECT_EQ(random_alphanumeric(0)->size(), 0u);
}

}  // namespace
}  // namespace tandel::platform

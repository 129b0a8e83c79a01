#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include "base/error.h"
#include "platform/digest.h"

namespace tandel::platform {

namespace {

constexpr int kNoDigestExitStatus = 1;
// BCryptHashData takes a ULONG length: larger inputs go in pieces.
constexpr std::size_t kMaxPieceBytes = 1u << 30;

[[noreturn]] void no_digest(const char* call, NTSTATUS status) {
  fatal_invariant(std::string("Error: SHA-256 is not available: ") + call + " failed: " +
                      std::to_string(static_cast<std::int32_t>(status)),
                  kNoDigestExitStatus);
}

// SHA-256's provider, opened once and kept for the life of the process.
BCRYPT_ALG_HANDLE sha256_provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    const NTSTATUS status =
        BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(status)) no_digest("BCryptOpenAlgorithmProvider", status);
    return handle;
  }();
  return provider;
}

}  // namespace

std::array<std::uint8_t, kSha256Bytes> sha256(std::string_view data) {
  std::array<std::uint8_t, kSha256Bytes> out{};
  BCRYPT_HASH_HANDLE hash = nullptr;
  NTSTATUS status = BCryptCreateHash(sha256_provider(), &hash, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) no_digest("BCryptCreateHash", status);
  while (true) {
    const std::size_t piece = data.size() < kMaxPieceBytes ? data.size() : kMaxPieceBytes;
    auto* bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data()));
    status = BCryptHashData(hash, bytes, static_cast<ULONG>(piece), 0);
    if (!BCRYPT_SUCCESS(status)) no_digest("BCryptHashData", status);
    data.remove_prefix(piece);
    if (data.empty()) break;
  }
  status = BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0);
  if (!BCRYPT_SUCCESS(status)) no_digest("BCryptFinishHash", status);
  BCryptDestroyHash(hash);
  return out;
}

}  // namespace tandel::platform

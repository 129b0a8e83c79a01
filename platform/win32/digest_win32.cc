/*
 * Computes SHA-256 and SHA-1 digests through Windows CNG. Each algorithm's provider is opened on
 * first use into a function-local static and shared by every later call. A one-shot digest creates
 * a hash object, feeds it the input in pieces, finishes it into a fixed-size array and destroys
 * it, while Sha1Stream keeps one hash object across its update calls until finish. Any failing CNG
 * call ends the process through no_digest instead of returning an error.
 */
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

// The NTSTATUS is printed as a signed decimal, so error statuses, which have the top bit set, read
// as negative numbers.
[[noreturn]] void no_digest(const char* name, const char* call, NTSTATUS status) {
  fatal_invariant(std::string("Error: ") + name + " is not available: " + call +
                      " failed: " + std::to_string(static_cast<std::int32_t>(status)),
                  kNoDigestExitStatus);
}

// One provider per algorithm, opened once and kept for the life of the process.
BCRYPT_ALG_HANDLE open_provider(LPCWSTR algorithm, const char* name) {
  BCRYPT_ALG_HANDLE handle = nullptr;
  const NTSTATUS status = BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, 0);
  if (!BCRYPT_SUCCESS(status)) no_digest(name, "BCryptOpenAlgorithmProvider", status);
  return handle;
}

// Adds `data` to `hash`, in pieces that fit BCryptHashData's length.
void hash_data(BCRYPT_HASH_HANDLE hash, std::string_view data, const char* name) {
  while (!data.empty()) {
    // Example: 2.5 GiB of input takes three calls of 1 GiB, 1 GiB and 0.5 GiB; empty input takes
    // none and still finishes to the digest of empty data.
    const std::size_t piece = data.size() < kMaxPieceBytes ? data.size() : kMaxPieceBytes;
    auto* bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data()));
    const NTSTATUS status = BCryptHashData(hash, bytes, static_cast<ULONG>(piece), 0);
    if (!BCRYPT_SUCCESS(status)) no_digest(name, "BCryptHashData", status);
    data.remove_prefix(piece);
  }
}

template <std::size_t kBytes>
std::array<std::uint8_t, kBytes> finish_hash(BCRYPT_HASH_HANDLE hash, const char* name) {
  // kBytes must equal the algorithm's digest length, or BCryptFinishHash fails and the process
  // ends.
  std::array<std::uint8_t, kBytes> out{};
  const NTSTATUS status = BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0);
  if (!BCRYPT_SUCCESS(status)) no_digest(name, "BCryptFinishHash", status);
  return out;
}

template <std::size_t kBytes>
std::array<std::uint8_t, kBytes> cng_digest(BCRYPT_ALG_HANDLE provider, std::string_view data,
                                            const char* name) {
  BCRYPT_HASH_HANDLE hash = nullptr;
  const NTSTATUS status = BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) no_digest(name, "BCryptCreateHash", status);
  hash_data(hash, data, name);
  const auto out = finish_hash<kBytes>(hash, name);
  // Reached only on success, since every failure above ends the process.
  BCryptDestroyHash(hash);
  return out;
}

}  // namespace

std::array<std::uint8_t, kSha256Bytes> sha256(std::string_view data) {
  // C++ runs this initialisation once even when threads race on the first call.
  static const BCRYPT_ALG_HANDLE provider = open_provider(BCRYPT_SHA256_ALGORITHM, "SHA-256");
  return cng_digest<kSha256Bytes>(provider, data, "SHA-256");
}

namespace {

BCRYPT_ALG_HANDLE sha1_provider() {
  static const BCRYPT_ALG_HANDLE provider = open_provider(BCRYPT_SHA1_ALGORITHM, "SHA-1");
  return provider;
}

}  // namespace

std::array<std::uint8_t, kSha1Bytes> sha1(std::string_view data) {
  return cng_digest<kSha1Bytes>(sha1_provider(), data, "SHA-1");
}

struct Sha1Stream::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha1Stream::Sha1Stream() : state_(std::make_unique<State>()) {
  const NTSTATUS status =
      BCryptCreateHash(sha1_provider(), &state_->hash, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) no_digest("SHA-1", "BCryptCreateHash", status);
}
Sha1Stream::Sha1Stream(Sha1Stream&&) noexcept = default;
Sha1Stream& Sha1Stream::operator=(Sha1Stream&&) noexcept = default;
// A moved-from stream has a null state_, so only the stream still owning the hash object destroys
// it.
Sha1Stream::~Sha1Stream() {
  if (state_ && state_->hash != nullptr) BCryptDestroyHash(state_->hash);
}

void Sha1Stream::update(std::string_view data) { hash_data(state_->hash, data, "SHA-1"); }

std::array<std::uint8_t, kSha1Bytes> Sha1Stream::finish() {
  return finish_hash<kSha1Bytes>(state_->hash, "SHA-1");
}

}  // namespace tandel::platform

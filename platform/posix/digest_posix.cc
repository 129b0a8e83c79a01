/*
 * Computes SHA-256 and SHA-1 digests through libcrypto's EVP interface. It works either in one
 * call or, for SHA-1, bit by bit through Sha1Stream, whose context lives in a heap-allocated State
 * so a move leaves the source without one. Any libcrypto failure ends the process through
 * fatal_invariant instead of returning an error.
 */
#include <string>

#include <openssl/evp.h>

#include "base/error.h"
#include "platform/digest.h"

namespace tandel::platform {

namespace {

constexpr int kNoDigestExitStatus = 1;

[[noreturn]] void no_digest(const char* name) {
  fatal_invariant(std::string("Error: ") + name + " is not available from libcrypto",
                  kNoDigestExitStatus);
}

template <std::size_t kBytes>
std::array<std::uint8_t, kBytes> evp_digest(std::string_view data, const EVP_MD* type,
                                            const char* name) {
  std::array<std::uint8_t, kBytes> out{};
  unsigned int size = 0;
  // The size libcrypto reports must equal kBytes, so an array that does not match the algorithm is
  // caught as a fatal error too.
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, type, nullptr) != 1 ||
      size != out.size()) {
    no_digest(name);
  }
  return out;
}

}  // namespace

std::array<std::uint8_t, kSha256Bytes> sha256(std::string_view data) {
  return evp_digest<kSha256Bytes>(data, EVP_sha256(), "SHA-256");
}

std::array<std::uint8_t, kSha1Bytes> sha1(std::string_view data) {
  return evp_digest<kSha1Bytes>(data, EVP_sha1(), "SHA-1");
}

struct Sha1Stream::State {
  EVP_MD_CTX* context = nullptr;
};

// The context is created and initialised here, so update and finish can assume a ready context.
Sha1Stream::Sha1Stream() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha1(), nullptr) != 1) {
    no_digest("SHA-1");
  }
}
Sha1Stream::Sha1Stream(Sha1Stream&&) noexcept = default;
Sha1Stream& Sha1Stream::operator=(Sha1Stream&&) noexcept = default;
Sha1Stream::~Sha1Stream() {
  // A moved-from stream has no State, hence the check before freeing.
  if (state_) EVP_MD_CTX_free(state_->context);
}

void Sha1Stream::update(std::string_view data) {
  if (EVP_DigestUpdate(state_->context, data.data(), data.size()) != 1) {
    no_digest("SHA-1");
  }
}

std::array<std::uint8_t, kSha1Bytes> Sha1Stream::finish() {
  std::array<std::uint8_t, kSha1Bytes> out{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(state_->context, out.data(), &size) != 1 || size != out.size()) {
    no_digest("SHA-1");
  }
  return out;
}

}  // namespace tandel::platform

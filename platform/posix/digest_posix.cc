#include <openssl/evp.h>

#include "base/error.h"
#include "platform/digest.h"

namespace tandel::platform {

namespace {
constexpr int kNoDigestExitStatus = 1;
}  // namespace

std::array<std::uint8_t, kSha256Bytes> sha256(std::string_view data) {
  std::array<std::uint8_t, kSha256Bytes> out{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != out.size()) {
    fatal_invariant("Error: SHA-256 is not available from libcrypto", kNoDigestExitStatus);
  }
  return out;
}

}  // namespace tandel::platform

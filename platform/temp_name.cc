#include "platform/temp_name.h"

#include <string_view>

#include "platform/platform.h"

namespace tandel::platform {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Bytes at or above this are redrawn, so that every character is as likely:
// 248 is the largest multiple of the alphabet's 62 characters below 256.
constexpr unsigned kUnbiasedLimit = 248;

}  // namespace

Result<std::string> random_alphanumeric(std::size_t length) {
  std::string out;
  unsigned char buffer[16];
  while (out.size() < length) {
    RETURN_IF_ERROR(random_bytes(buffer, sizeof buffer));
    for (unsigned char b : buffer) {
      if (b >= kUnbiasedLimit || out.size() == length) continue;
      out.push_back(kAlphabet[b % kAlphabet.size()]);
    }
  }
  return out;
}

Result<std::uint64_t> random_u64() {
  std::uint64_t value = 0;
  RETURN_IF_ERROR(random_bytes(&value, sizeof value));
  return value;
}

}  // namespace tandel::platform

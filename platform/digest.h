// SHA-256 and SHA-1 from the system's own provider: OpenSSL's libcrypto on Linux, CNG
// (bcrypt) on Windows. Both give the standard digest. Any thread; a
// Sha1Stream is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

namespace tandel::platform {

inline constexpr std::size_t kSha256Bytes = 32;
inline constexpr std::size_t kSha1Bytes = 20;

// The SHA-256 digest of `data`. A provider that cannot hash at all is a
// broken installation: the process ends with a message on standard error.
std::array<std::uint8_t, kSha256Bytes> sha256(std::string_view data);

// The SHA-1 digest of `data`, as git names its files by; same failure rule.
std::array<std::uint8_t, kSha1Bytes> sha1(std::string_view data);

// The SHA-1 digest of data given a piece at a time, for files too large to
// hold whole; same failure rule. Move-only.
class Sha1Stream {
 public:
  Sha1Stream();
  Sha1Stream(Sha1Stream&&) noexcept;
  Sha1Stream& operator=(Sha1Stream&&) noexcept;
  ~Sha1Stream();

  void update(std::string_view data);
  // The digest of everything given; the stream is used up.
  std::array<std::uint8_t, kSha1Bytes> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tandel::platform

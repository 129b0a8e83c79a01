// Reads arbitrary text as a network policy document: the JSON reader, the
// typed reader and the validation that compiles every rule.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sandbox/policy/decision.h"
#include "sandbox/policy/network_policy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto loaded = tandel::sandbox::policy::load_network_policy(text);
  if (auto* policy = std::get_if<tandel::sandbox::policy::NetworkPolicy>(&loaded)) {
    // A validated policy always compiles.
    auto compiled = tandel::sandbox::policy::compile_network_policy(*policy);
    if (!std::holds_alternative<tandel::sandbox::policy::CompiledPolicy>(compiled))
      __builtin_trap();
  }
  return 0;
}

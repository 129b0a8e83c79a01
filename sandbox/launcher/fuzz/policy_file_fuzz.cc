// The unified policy file reader on any bytes: a document or a positioned
// error, never a crash; an accepted network policy renders to JSON that reads
// back and renders the same, and the decision log path it finds is the one
// a separate generic reading of the text names; the reader that leaves
// values out checks them as the tree reader does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sandbox/json/json.h"
#include "sandbox/launcher/policy_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tandel::sandbox;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto file = launcher::parse_policy_file(text);
  auto doc = json::parse(text);
  const auto path = doc.ok() ? launcher::find_decision_log_path(*doc) : std::nullopt;
  // The reader's own lookup agrees with one on a separate generic reading.
  if (file.ok() && file->decision_log_path != path) std::abort();
  // Values left out of the tree are checked as the tree reader checks them,
  // apart from its nesting limit.
  constexpr std::string_view kKeepNone[] = {""};
  auto filtered = json::parse_keeping(text, kKeepNone);
  if (doc.ok() && !filtered.ok()) std::abort();
  if (!doc.ok() && doc.error().message().rfind("recursion limit exceeded", 0) != 0 &&
      (filtered.ok() || filtered.error().message() != doc.error().message())) {
    std::abort();
  }
  if (!file.ok()) {
    if (file.error().message().find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  if (file->network_policy) {
    const std::string once = launcher::serialize_network_policy(*file->network_policy);
    auto again = json::parse(once);
    if (!again.ok()) std::abort();
    if (launcher::serialize_network_policy(*again) != once) std::abort();
  }
  return 0;
}

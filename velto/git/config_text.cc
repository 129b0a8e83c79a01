#include "velto/git/config_text.h"

#include <string>

#include <git2.h>
#include <git2/sys/config.h>

// libgit2's configuration backend over a buffer, which its static library
// (the one every build links) has but its headers do not declare.
extern "C" int git_config_backend_from_string(git_config_backend** out, const char* cfg,
                                              size_t len);

namespace tandel::velto::git {
namespace {

// What libgit2 calls a configuration parsed from memory in its messages.
constexpr std::string_view kInMemorySource = "in-memory";

}  // namespace

tandel::Result<ConfigPtr> parse_config_text(std::string_view text, std::string_view name) {
  git_config_backend* backend = nullptr;
  if (git_config_backend_from_string(&backend, text.data(), text.size()) != 0) {
    return last_error(-1);
  }
  git_config* raw_cfg = nullptr;
  if (const int rc = git_config_new(&raw_cfg); rc != 0) {
    backend->free(backend);
    return last_error(rc);
  }
  ConfigPtr cfg(raw_cfg);
  // Parsed as it is added; the configuration owns it once it is in.
  if (const int rc = git_config_add_backend(cfg.get(), backend, GIT_CONFIG_LEVEL_LOCAL, nullptr, 0);
      rc != 0) {
    std::string message = last_error(rc).message();
    backend->free(backend);
    for (auto at = message.find(kInMemorySource); at != std::string::npos;
         at = message.find(kInMemorySource, at + name.size())) {
      message.replace(at, kInMemorySource.size(), name);
    }
    return tandel::Error(std::move(message));
  }
  // Read through a snapshot: the buffer's backend hands out entries that
  // the configuration cannot free.
  git_config* snapshot = nullptr;
  if (const int rc = git_config_snapshot(&snapshot, cfg.get()); rc != 0) return last_error(rc);
  return ConfigPtr(snapshot);
}

}  // namespace tandel::velto::git

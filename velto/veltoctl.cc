// veltoctl: builds the code-search index of one git commit and reports the
// outcome as one JSON line (Parts 1.101, 1.102). Start-up lives in startup.cc;
// this file holds the entry and the one call into the build.
#include <csignal>
#include <string>
#include <vector>

#include "velto/startup.h"

namespace {

// ---------------------------------------------------------------------------
// The build call site.
// The real build creates the SparseFreqHasher and the IndexBuilder (its
// SpillableIndex takes `request.spill_dir` and `request.memory_limit_bytes`)
// and calls build_with_git with the remaining fields of `request`.
// Until that exists the run ends with an honest error; `request` is dropped
// here, which removes the spill directory before the result line.
// ---------------------------------------------------------------------------
tandel::Result<velto::BuildSuccess> build_index(velto::BuildRequest request) {
  static_cast<void>(request);
  return tandel::Error("index build is not available in this version");
}

}  // namespace

int main(int argc, char** argv) {
#ifdef SIGPIPE
  // A closed standard output is a write error (exit status 101), not a signal.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  return velto::run_veltoctl(std::vector<std::string>(argv, argv + argc), build_index);
}

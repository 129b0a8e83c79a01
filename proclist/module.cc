// The add-on's Node-API entry points and its one JavaScript function,
// tandel_proclist_scan_async([rootPids]) -> Promise<Array of process rows>.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include <napi.h>

#include "platform/platform.h"
#include "proclist/scan_worker.h"

namespace tandel::proclist {
namespace {

// Bound the work of one call whatever JavaScript hands in.
constexpr std::uint32_t kMaxElementsRead = 1024;
constexpr std::size_t kMaxRoots = 64;

// Every argument is accepted: anything that is not a usable pid is skipped, and
// the current process stands in when nothing usable is left. Failed Node-API
// reads leave their JavaScript error pending and skip what they could not read.
std::vector<std::uint32_t> parse_root_pids(const Napi::CallbackInfo& info) {
  std::vector<std::uint32_t> roots;
  std::unordered_set<std::uint32_t> seen;
  if (info.Length() >= 1 && info[0].IsArray()) {
    Napi::Array array = info[0].As<Napi::Array>();
    std::uint32_t count = std::min(array.Length(), kMaxElementsRead);
    for (std::uint32_t i = 0; i < count && roots.size() < kMaxRoots; ++i) {
      Napi::Value element = array.Get(i);
      if (element.IsEmpty() || element.Type() != napi_number) continue;
      double value = element.As<Napi::Number>().DoubleValue();
      if (!std::isfinite(value) || value < 1.0 || value > 4294967295.0) continue;
      auto pid = static_cast<std::uint32_t>(value);
      if (static_cast<double>(pid) != value) continue;
      if (seen.insert(pid).second) roots.push_back(pid);
    }
  }
  if (roots.empty()) roots.push_back(platform::current_process_id());
  return roots;
}

Napi::Value scan_async(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::vector<std::uint32_t> roots = parse_root_pids(info);
  // With an exception pending (a getter of the argument threw) no promise can
  // be made, and a worker without one would settle an invalid promise: the call
  // throws that exception instead.
  if (env.IsExceptionPending()) return env.Undefined();
  auto* worker = new ScanWorker(env, std::move(roots));
  if (env.IsExceptionPending()) {
    delete worker;
    return env.Undefined();
  }
  Napi::Promise promise = worker->promise();
  worker->Queue();
  return promise;
}

Napi::Object init(Napi::Env env, Napi::Object exports) {
  exports.Set(Napi::String::New(env, "tandel_proclist_scan_async", 26),
              Napi::Function::New(env, scan_async));
  return exports;
}

}  // namespace
}  // namespace tandel::proclist

extern "C" {

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return Napi::RegisterModule(env, exports, tandel::proclist::init);
}

NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) { return NAPI_VERSION; }
}

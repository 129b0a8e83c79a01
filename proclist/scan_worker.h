// The asynchronous side of tandel_proclist_scan_async: a worker that runs the
// process scan on the runtime's pool and settles the call's promise with the
// records as JavaScript arrays.
#pragma once

#include <cstdint>
#include <vector>

#include <napi.h>

#include "proclist/process_scan.h"

namespace tandel::proclist {

// One per call; queued at once, deletes itself after settling its promise.
// Only Execute runs off the JavaScript thread, and it touches no JavaScript value.
class ScanWorker : public Napi::AsyncWorker {
 public:
  ScanWorker(Napi::Env env, std::vector<std::uint32_t> roots);

  Napi::Promise promise() const { return deferred_.Promise(); }

 protected:
  void Execute() override;
  void OnOK() override;
  void OnError(const Napi::Error& error) override;

 private:
  std::vector<std::uint32_t> roots_;
  Napi::Promise::Deferred deferred_;
  std::vector<ProcessRecord> results_;
};

// One 7-element Array per record, in record order:
// [pid, ppid, name, reserved_text, cpu_ms, working_set_mib, reserved_list].
Napi::Array records_to_js(Napi::Env env, const std::vector<ProcessRecord>& records);

}  // namespace tandel::proclist

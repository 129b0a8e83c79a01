/*
 * Runs one scan per JavaScript call. The constructor creates the promise on the JavaScript thread.
 * Execute fills results_ on a pool thread, turning any exception into SetError. After that,
 * OnError rejects the promise, or OnOK converts the records to arrays and resolves it.
 */
#include "proclist/scan_worker.h"

#include <exception>
#include <utility>

namespace tandel::proclist {
namespace {

Napi::String Utf8(Napi::Env env, const std::string& text) {
  return Napi::String::New(env, text.data(), text.size());
}

// Doubles hold integers exactly only up to 2^53, so larger values are rounded.
Napi::Number to_js_number(Napi::Env env, std::uint64_t value) {
  return Napi::Number::New(env, static_cast<double>(value));
}

}  // namespace

ScanWorker::ScanWorker(Napi::Env env, std::vector<std::uint32_t> roots)
    : Napi::AsyncWorker(env),
      roots_(std::move(roots)),
      deferred_(Napi::Promise::Deferred::New(env)) {}

void ScanWorker::Execute() {
  try {
    results_ = scan_processes(roots_);
  } catch (const std::exception& e) {
    // SetError routes to OnError, which rejects the promise with this message.
    SetError(e.what());
  } catch (...) {
    SetError("tandel_proclist_scan_async: unknown error");
  }
}

void ScanWorker::OnOK() { deferred_.Resolve(records_to_js(Env(), results_)); }

void ScanWorker::OnError(const Napi::Error& error) { deferred_.Reject(error.Value()); }

Napi::Array records_to_js(Napi::Env env, const std::vector<ProcessRecord>& records) {
  Napi::Array result = Napi::Array::New(env);
  std::uint32_t index = 0;
  for (const ProcessRecord& record : records) {
    // The row is sized to seven slots, and the layout of its columns is fixed by records_to_js's
    // declaration.
    Napi::Array row = Napi::Array::New(env, 7);
    row.Set(0u, to_js_number(env, record.pid));
    row.Set(1u, to_js_number(env, record.ppid));
    row.Set(2u, Utf8(env, record.name));
    row.Set(3u, Utf8(env, record.reserved_text));
    row.Set(4u, to_js_number(env, record.cpu_ms));
    row.Set(5u, to_js_number(env, record.working_set_mib));
    // Built to the length of reserved_list, so an empty list gives an empty array at slot 6.
    Napi::Array list = Napi::Array::New(env, record.reserved_list.size());
    for (std::uint32_t i = 0; i < record.reserved_list.size(); ++i)
      list.Set(i, Utf8(env, record.reserved_list[i]));
    row.Set(6u, list);
    result.Set(index++, row);
  }
  return result;
}

}  // namespace tandel::proclist

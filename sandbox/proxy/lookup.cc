#include "sandbox/proxy/lookup.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sandbox/policy/idna.h"

namespace tandel::sandbox::proxy {

namespace asio = boost::asio;

// Shared with the threads, which may outlive the pool object by the last
// instructions of their exit.
struct LookupPool::State {
  explicit State(std::size_t max, std::chrono::milliseconds idle_time)
      : max_threads(max), idle(idle_time) {}
  const std::size_t max_threads;
  const std::chrono::milliseconds idle;
  // Blocking lookups need a resolver, and a resolver an I/O context; this one
  // is never run.
  asio::io_context resolver_context;
  mutable std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable all_ended;
  std::deque<std::function<void()>> jobs;
  std::size_t threads = 0;
  std::size_t idle_threads = 0;
  bool stopping = false;
  std::atomic<std::uint64_t> lookups_started{0};
};

LookupPool::LookupPool(std::size_t max_threads, std::chrono::milliseconds idle)
    : state_(std::make_shared<State>(std::max<std::size_t>(max_threads, 1), idle)) {}

LookupPool::~LookupPool() { shutdown(); }

void LookupPool::post(std::function<void()> job) {
  std::unique_lock lock(state_->mutex);
  if (state_->stopping) return;
  state_->jobs.push_back(std::move(job));
  if (state_->idle_threads >= state_->jobs.size() || state_->threads >= state_->max_threads) {
    state_->work_ready.notify_one();
    return;
  }
  ++state_->threads;
  lock.unlock();
  try {
    std::thread(work, state_).detach();
  } catch (const std::system_error&) {
    // No thread now: the job waits for one that is running to come free.
    lock.lock();
    --state_->threads;
    state_->all_ended.notify_all();
  }
}

void LookupPool::work(std::shared_ptr<State> state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    while (state->jobs.empty() && !state->stopping) {
      ++state->idle_threads;
      const bool woken = state->work_ready.wait_for(
          lock, state->idle, [&] { return !state->jobs.empty() || state->stopping; });
      --state->idle_threads;
      if (!woken) break;
    }
    if (state->jobs.empty() || state->stopping) break;
    std::function<void()> job = std::move(state->jobs.front());
    state->jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
  --state->threads;
  state->all_ended.notify_all();
}

void LookupPool::shutdown() {
  std::deque<std::function<void()>> dropped;
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  dropped.swap(state_->jobs);
  state_->work_ready.notify_all();
  state_->all_ended.wait(lock, [&] { return state_->threads == 0; });
}

std::vector<policy::IpAddress> LookupPool::blocking_lookup(const std::string& host,
                                                           std::uint16_t port) {
  state_->lookups_started.fetch_add(1, std::memory_order_relaxed);
  asio::ip::tcp::resolver resolver(state_->resolver_context);
  boost::system::error_code error;
  const auto results = resolver.resolve(host, std::to_string(port), error);
  std::vector<policy::IpAddress> out;
  if (error) return out;
  for (const auto& entry : results) {
    const policy::IpAddress address = to_ip_address(entry.endpoint().address());
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  return out;
}

std::uint64_t LookupPool::lookups_started() const {
  return state_->lookups_started.load(std::memory_order_relaxed);
}

std::size_t LookupPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

bool is_plausible_host_name(std::string_view host) {
  if (host.empty()) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
}

policy::IpAddress to_ip_address(const asio::ip::address& address) {
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    return policy::IpAddress::v4(b[0], b[1], b[2], b[3]);
  }
  const auto b = address.to_v6().to_bytes();
  std::array<std::uint8_t, 16> bytes{};
  std::copy(b.begin(), b.end(), bytes.begin());
  return policy::IpAddress::v6(bytes);
}

asio::ip::address to_asio_address(const policy::IpAddress& address) {
  if (address.is_v4()) {
    return asio::ip::address_v4(asio::ip::address_v4::bytes_type{
        address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]});
  }
  asio::ip::address_v6::bytes_type bytes;
  std::copy(address.bytes.begin(), address.bytes.end(), bytes.begin());
  return asio::ip::address_v6(bytes);
}

namespace {

// Starts a lookup on the pool and completes the waiting task on its own
// executor, which counts the lookup as its work until the result is back.
// A requester that is gone by the time a thread takes the job gets an empty
// answer without a lookup.
struct StartLookup {
  LookupPool* lookups;

  template <class Handler>
  void operator()(Handler handler, std::string host, std::uint16_t port,
                  std::shared_ptr<const std::atomic<bool>> gone) const {
    auto executor = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
    auto waiting = std::make_shared<Handler>(std::move(handler));
    LookupPool* pool = lookups;
    pool->post([pool, waiting, executor, host = std::move(host), port, gone = std::move(gone)] {
      std::vector<policy::IpAddress> found;
      if (!gone || !gone->load(std::memory_order_relaxed))
        found = pool->blocking_lookup(host, port);
      asio::post(executor,
                 [waiting, found = std::move(found)]() mutable { (*waiting)(std::move(found)); });
    });
  }
};

}  // namespace

asio::awaitable<std::vector<policy::IpAddress>> resolve_host_ips(LookupPool& lookups,
                                                                 std::string host,
                                                                 std::uint16_t port,
                                                                 RequestCancel* cancel) {
  // A name in Unicode is looked up by the ASCII form the policy decided on (a
  // resolver may not convert it, or convert it its own way); one without an
  // ASCII form is not looked up.
  std::optional<std::string> ascii_name = policy::idna_ascii_host(host);
  if (!ascii_name) co_return std::vector<policy::IpAddress>{};
  host = std::move(*ascii_name);
  if (auto literal = policy::parse_ip_address(host)) co_return std::vector{*literal};
  if (!is_plausible_host_name(host)) co_return std::vector<policy::IpAddress>{};
  std::shared_ptr<const std::atomic<bool>> gone;
  if (cancel != nullptr) {
    if (cancel->cancelled()) co_return std::vector<policy::IpAddress>{};
    gone = cancel->gone();
  }
  // A named argument: GCC 12 mishandles a temporary made inside co_await.
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(std::vector<policy::IpAddress>)>(
      StartLookup{&lookups}, asio::use_awaitable, std::move(host), port, std::move(gone));
}

}  // namespace tandel::sandbox::proxy

/*
 * Starts and runs proxy mode. run_proxy_mode loads the policy, builds the event loops and the
 * lookup pool, and runs run_proxy_server as the root task until it finishes. run_proxy_server
 * compiles the policy, binds both loopback listeners, records their ports in the shared
 * ProxyService, starts the SOCKS5 accept loop, writes the readiness line and then serves HTTP in
 * its own task. proxy_mode_main turns the outcome into an ERR line, a standard-error message and
 * an exit status.
 */
#include "sandbox/proxy/server.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/platform.h"
#include "sandbox/log/labels.h"
#include "sandbox/proxy/http/connection.h"
#include "sandbox/proxy/socks5/server.h"

namespace tandel::sandbox::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Binds a listener on 127.0.0.1 with a port the system picks.
std::optional<boost::system::error_code> bind_loopback(tcp::acceptor& listener) {
  // Each step returns the error of the first one that fails. Port 0 makes the system choose a free
  // port, which the caller reads back with local_endpoint.
  boost::system::error_code error;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  if (listener.open(endpoint.protocol(), error)) return error;
  if (listener.bind(endpoint, error)) return error;
  if (listener.listen(kListenBacklog, error)) return error;
  return std::nullopt;
}

// Serves the bound HTTP listener for the life of the process; connections that
// arrived before this wait in its queue.
asio::awaitable<std::optional<ProxyError>> serve_http_listener(tcp::acceptor listener,
                                                               ProxyService service) {
  // The accept loop reports nothing back. Once it returns, the server reports no error, and
  // proxy_mode_main then exits with 0.
  co_await http::http_accept_loop(std::move(listener), std::move(service));
  co_return std::nullopt;
}

}  // namespace

std::optional<ProxyError> write_ready_line(std::uint16_t http_port, std::uint16_t socks_port) {
  // For ports 40123 and 40124 the line is "OK 40123 40124\n", with HTTP always first.
  const std::string line = fmt::format("OK {} {}\n", http_port, socks_port);
  // A short write counts as a failure and carries the text of errno.
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) {
    return ProxyError::io(platform::errno_text(errno));
  }
  // Flushing sends the line out now instead of leaving it in stdio's buffer while the server keeps
  // running.
  if (std::fflush(stdout) != 0) return ProxyError::io(platform::errno_text(errno));
  return std::nullopt;
}

asio::awaitable<std::optional<ProxyError>> run_proxy_server(policy::NetworkPolicy network_policy,
                                                            std::shared_ptr<LookupPool> lookups,
                                                            std::shared_ptr<EventLoops> loops) {
  const bool debug_enabled = platform::environment_variable_present("SBX_DEBUG");
  // value_or uses the environment's session id when it is set, and otherwise the one from
  // log::new_session_id().
  std::string session_id =
      platform::environment_variable("TANDEL_SANDBOX_SESSION_ID").value_or(log::new_session_id());

  auto compiled = policy::compile_network_policy(network_policy);
  // A pattern that fails to compile ends start-up with a policy error before any socket is opened.
  if (auto* error = std::get_if<policy::PatternError>(&compiled)) {
    co_return ProxyError::policy(error->display());
  }
  // The log is written from a thread of its own, so that a slow or full disk
  // holds up no relay and no accept.
  ProxyService service{
      session_id,
      std::make_shared<const policy::CompiledPolicy>(
          std::move(std::get<policy::CompiledPolicy>(compiled))),
      std::make_shared<const log::DecisionLogger>(log::open_decision_log(
          network_policy.decision_log_path(), session_id, log::LogWrites::kBackground)),
      std::move(lookups),
      std::move(loops),
      {},
      std::make_shared<HeaderBudget>()};
  if (debug_enabled) {
    log::log_debug_event(
        *service.logger,
        fmt::format("proxy server starting (session_id={}, allow_rules={}, deny_rules={})",
                    session_id, network_policy.allow.size(), network_policy.deny.size()));
  }

  const auto executor = co_await asio::this_coro::executor;
  tcp::acceptor socks_listener(executor);
  // SOCKS5 is bound first. Its failures go through SocksError, so their text carries the "SOCKS IO
  // error: " prefix, while the HTTP failures below carry no prefix.
  if (auto error = bind_loopback(socks_listener)) {
    co_return ProxyError::io(socks5::SocksError::io(io_error_text(*error)).display());
  }
  boost::system::error_code error;
  // Both local_endpoint calls share one error variable. Each call sets it, so the check after each
  // call sees only that call's outcome.
  const std::uint16_t socks_port = socks_listener.local_endpoint(error).port();
  if (error) co_return ProxyError::io(socks5::SocksError::io(io_error_text(error)).display());

  tcp::acceptor http_listener(executor);
  if (auto failure = bind_loopback(http_listener))
    co_return ProxyError::io(io_error_text(*failure));
  const std::uint16_t http_port = http_listener.local_endpoint(error).port();
  if (error) co_return ProxyError::io(io_error_text(error));

  // Both ports are known before either listener serves: no request can reach
  // a listener that the proxy would not know as its own.
  service.own_ports = {http_port, socks_port};
  // The SOCKS5 loop runs detached and reports nothing back. Only a start-up failure or the end of
  // the HTTP loop ends this task.
  asio::co_spawn(executor, socks5::socks_accept_loop(std::move(socks_listener), service),
                 asio::detached);

  // The ready line goes out only after both listeners are bound and SOCKS5 is accepting. If the
  // line cannot be written, this task ends with that error and run_proxy_mode stops the loops.
  if (auto failure = write_ready_line(http_port, socks_port)) co_return failure;
  if (debug_enabled) {
    log::log_debug_event(
        *service.logger,
        fmt::format("proxy server ready (http_port={}, socks_port={})", http_port, socks_port));
  }
  // HTTP is served last and inside this task, so its end is the server's end.
  co_return co_await serve_http_listener(std::move(http_listener), std::move(service));
}

std::optional<ProxyError> run_proxy_mode(std::string_view policy_json) {
  auto loaded = policy::load_network_policy(policy_json);
  if (auto* error = std::get_if<policy::PolicyLoadError>(&loaded)) {
    return ProxyError::policy(error->display());
  }
  policy::NetworkPolicy network_policy = std::move(std::get<policy::NetworkPolicy>(loaded));

  // hardware_concurrency may return 0 when the count is unknown. The max keeps at least one event
  // loop.
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  std::optional<ProxyError> result;
  try {
    auto loops = std::make_shared<EventLoops>(workers);
    auto lookups = std::make_shared<LookupPool>();
    // The root task starts on the first loop. The handler below runs when the task ends, whether
    // it returned a value or threw.
    asio::co_spawn(loops->first(), run_proxy_server(std::move(network_policy), lookups, loops),
                   [&](std::exception_ptr failure, std::optional<ProxyError> outcome) {
                     // An exception that escapes the server becomes an IO error. It uses what()
                     // when the exception is a std::exception, and fixed text otherwise.
                     if (failure) {
                       try {
                         std::rethrow_exception(failure);
                       } catch (const std::exception& e) {
                         outcome = ProxyError::io(e.what());
                       } catch (...) {
                         outcome = ProxyError::io("proxy server failed");
                       }
                     }
                     // result is captured by reference and is read only after run() below has
                     // returned.
                     result = std::move(outcome);
                     // The loops are stopped once the root task is done, so run() below can
                     // return.
                     loops->stop();
                   });
    loops->run();
    // The lookup pool is shut down only after the loops have stopped running.
    lookups->shutdown();
  } catch (const std::system_error& e) {
    // A std::system_error thrown while building or running the runtime is reported as an IO error
    // with the text of its code.
    return ProxyError::io(platform::error_code_text(e.code()));
  }
  return result;
}

int proxy_mode_main(const std::optional<std::string>& policy_json) {
  // This is set before anything is written to standard output.
  platform::set_binary_stdout();
  if (!policy_json) {
    // Without a policy, no runtime is built and the ERR line is fixed text.
    std::fputs("ERR missing_policy\n", stdout);
    std::fflush(stdout);
    log::write_stderr_line("Error: --policy-json is required in proxy mode");
    return 1;
  }
  if (auto error = run_proxy_mode(*policy_json)) {
    const std::string display = error->display();
    // Only the standard-output line goes through sanitize_label. Standard error gets the display
    // text unchanged.
    const std::string line = "ERR " + log::sanitize_label(display) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    log::write_stderr_line("Error: Failed to start proxy: " + display);
    return 1;
  }
  // This is reached when run_proxy_mode returns nullopt, that is, when the server ended without
  // error.
  return 0;
}

}  // namespace tandel::sandbox::proxy

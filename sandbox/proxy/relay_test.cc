#include "sandbox/proxy/relay.h"

#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "sandbox/proxy/lookup.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace tandel::sandbox::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Two connected loopback sockets on `executor`.
std::pair<tcp::socket, tcp::socket> socket_pair(asio::io_context& context,
                                                const asio::any_io_executor& executor) {
  tcp::acceptor acceptor(context, {asio::ip::address_v4::loopback(), 0});
  tcp::socket a(executor);
  a.connect(acceptor.local_endpoint());
  tcp::socket b(executor);
  acceptor.accept(b);
  return {std::move(a), std::move(b)};
}

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(generator());
  return out;
}

// client <-> [relay: client_side, target_side] <-> target, all on one
// multi-threaded context; the relay runs on a strand.
TEST(RelayStreams, CopiesBothWaysAndPassesHalfCloseOn) {
  asio::io_context context(4);
  auto strand = asio::make_strand(context);
  auto [client, client_side] = socket_pair(context, strand);
  auto [target_side, target] = socket_pair(context, strand);

  constexpr std::size_t kSize = 4 << 20;
  const std::string upload = random_bytes(kSize, 1);
  const std::string download = random_bytes(kSize, 2);
  RelayOutcome outcome;
  std::string target_received;
  std::string client_received;

  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        outcome = co_await relay_streams(client_side, target_side);
      },
      asio::detached);
  // The target reads everything up to the client's half-close, then answers.
  std::thread target_thread([&] {
    boost::system::error_code error;
    asio::read(target, asio::dynamic_buffer(target_received), error);
    EXPECT_EQ(error, asio::error::eof);
    asio::write(target, asio::buffer(download));
    target.shutdown(tcp::socket::shutdown_send);
  });
  std::thread client_thread([&] {
    asio::write(client, asio::buffer(upload));
    client.shutdown(tcp::socket::shutdown_send);
    boost::system::error_code error;
    asio::read(client, asio::dynamic_buffer(client_received), error);
    EXPECT_EQ(error, asio::error::eof);
  });
  std::vector<std::thread> runners;
  for (int i = 0; i < 3; ++i) runners.emplace_back([&] { context.run(); });
  client_thread.join();
  target_thread.join();
  for (auto& runner : runners) runner.join();

  EXPECT_TRUE(target_received == upload);
  EXPECT_TRUE(client_received == download);
  EXPECT_FALSE(outcome.first_error);
}

// Wine's ntdll exports its version; Windows' does not.
bool under_wine() {
#ifdef _WIN32
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

TEST(RelayStreams, FirstErrorEndsBothWhenAsked) {
  // The reset reaches the relay with its reads already pending, and before
  // any of them is.
  for (const bool reads_pending : {true, false}) {
    SCOPED_TRACE(reads_pending ? "reads pending" : "reset first");
    if (!reads_pending && under_wine()) {
      // Wine (8.0) differs from Windows here: a reset that reaches a socket
      // before a recv is pending reads as end of stream, not WSAECONNRESET,
      // so only the client's direction ends and the relay waits for the
      // target. Windows reports the reset.
      continue;
    }
    asio::io_context context;
    auto [client, client_side] = socket_pair(context, context.get_executor());
    auto [target_side, target] = socket_pair(context, context.get_executor());
    bool finished = false;
    RelayOutcome outcome;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          outcome =
              co_await relay_streams(client_side, target_side, RelayMode::kFirstErrorEndsBoth);
          finished = true;
        },
        asio::detached);
    if (reads_pending) context.run_for(std::chrono::milliseconds(200));
    // A reset from the client: linger 0 then close.
    client.set_option(asio::socket_base::linger(true, 0));
    client.close();
    context.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(finished);
    EXPECT_TRUE(outcome.first_error);
  }
}

TEST(Lookup, PlausibleHostNames) {
  EXPECT_TRUE(is_plausible_host_name("a-b.example_1.com"));
  EXPECT_TRUE(
      is_plausible_host_name("b\xC3\xBC"
                             "cher.example"));
  for (std::string_view bad :
       {std::string_view(""), std::string_view("a\0b", 3), std::string_view("a b"),
        std::string_view("a\nb"), std::string_view("a/b"), std::string_view("a%00")}) {
    EXPECT_FALSE(is_plausible_host_name(bad));
  }
}

TEST(Lookup, LiteralsResolveToThemselvesAndBadNamesToNothing) {
  asio::io_context context;
  LookupPool pool(2);
  std::vector<std::vector<policy::IpAddress>> results;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        results.push_back(co_await resolve_host_ips(pool, "10.0.0.1", 80));
        results.push_back(co_await resolve_host_ips(pool, "::1", 80));
        results.push_back(co_await resolve_host_ips(pool, std::string("localhost\0.evil", 15), 80));
        results.push_back(co_await resolve_host_ips(pool, "localhost", 80));
      },
      asio::detached);
  context.run();
  pool.shutdown();
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0], std::vector{policy::IpAddress::v4(10, 0, 0, 1)});
  EXPECT_EQ(results[1].at(0).to_string(), "::1");
  EXPECT_TRUE(results[2].empty());
  EXPECT_FALSE(results[3].empty());
}

}  // namespace
}  // namespace tandel::sandbox::proxy

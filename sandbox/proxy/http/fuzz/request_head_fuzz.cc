// Request heads as a client might send them: the target, a Host field and a
// CONNECT authority run through every check the proxy makes before deciding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sandbox/proxy/http/authority.h"
#include "sandbox/proxy/http/request_head.h"

using namespace tandel;
using namespace tandel::sandbox::proxy::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Layout: target '\n' host-field-value '\n' other fields "name:value" lines.
  size_t first = input.find('\n');
  std::string_view target = input.substr(0, first);
  std::string_view rest = first == std::string_view::npos ? "" : input.substr(first + 1);
  size_t second = rest.find('\n');
  std::string_view host = rest.substr(0, second);
  std::string_view more = second == std::string_view::npos ? "" : rest.substr(second + 1);

  RequestHead head{"GET", std::string(target), 11, {{"Host", std::string(host)}}};
  while (!more.empty()) {
    size_t end = more.find('\n');
    std::string_view line = more.substr(0, end);
    size_t colon = line.find(':');
    head.fields.push_back(
        {std::string(line.substr(0, colon)),
         colon == std::string_view::npos ? "" : std::string(line.substr(colon + 1))});
    more = end == std::string_view::npos ? "" : more.substr(end + 1);
  }

  Result<ProxyTarget> target_result = resolve_plain_target(head);
  if (target_result.ok()) {
    if (!target_result->scheme.empty() && target_result->path_and_query.empty()) __builtin_trap();
    Result<RequestHead> upstream = build_forward_head(head, *target_result);
    if (upstream.ok()) {
      // What goes upstream names exactly the decided destination once.
      size_t hosts = 0;
      for (const HeaderField& f : upstream->fields) {
        if (f.name == "host" || f.name == "Host") {
          ++hosts;
          if (f.value != format_authority(target_result->host, target_result->port))
            __builtin_trap();
        }
      }
      if (hosts != 1) __builtin_trap();
    }
  }
  head.method = "CONNECT";
  (void)connect_target(head);

  Result<HostPort> split = split_host_port(input, 443);
  if (split.ok()) {
    std::string again = format_authority(split->host, split->port);
    (void)split_host_port(again, 443);
  }
  (void)is_plain_authority(input);
  return 0;
}

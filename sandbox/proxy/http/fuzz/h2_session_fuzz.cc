// Whatever a client sends after the preface, the session answers with frames,
// events or an error, and keeps serving the streams it announced.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sandbox/proxy/http/h2_session.h"
#include "sandbox/proxy/http/preface.h"

using namespace tandel;
using namespace tandel::sandbox::proxy::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto session = H2ServerSession::create();
  if (!session.ok()) __builtin_trap();
  H2ServerSession& s = **session;
  std::string input(kHttp2Preface);
  input.append(reinterpret_cast<const char*>(data), size);
  // Feed in two reads so that frames split across reads are exercised too.
  size_t cut = size == 0 ? 0 : data[0] % (input.size() + 1);
  for (std::string_view part :
       {std::string_view(input).substr(0, cut), std::string_view(input).substr(cut)}) {
    if (!s.receive(part).ok()) return 0;
    for (H2Event& e : s.take_events()) {
      switch (e.kind) {
        case H2Event::Kind::kRequest:
          (void)s.submit_response(e.stream_id, 200, {{"content-type", "text/plain"}}, false);
          s.send_data(e.stream_id, "body");
          s.end_data(e.stream_id);
          break;
        case H2Event::Kind::kData:
          s.consume(e.stream_id, e.data.size());
          break;
        default:
          break;
      }
    }
    if (!s.take_output().ok()) return 0;
  }
  return 0;
}

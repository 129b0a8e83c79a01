// Checks of the HTTP proxy that both the Linux tests and the wine tests of
// the Windows build run, each against a proxy it started and an HttpOrigin.
#pragma once

#include <cstdint>
#include <string>

#include <sys/types.h>

namespace sandbox_http_test {

// HTTP/2 CONNECT tunnels with their client's side open, an HTTP/1 tunnel and
// an HTTP/2 download, each fetching 4 MiB, whose clients stop reading: while
// they wait the proxy (process `proxy_pid`) uses next to no CPU time and
// answers another client at once; once the clients read again, every
// transfer completes intact.
void check_stalled_transfers(uint16_t proxy_port, pid_t proxy_pid, uint16_t origin_port);

// Uploads that the origin answers early (413, 401) and closes without reading
// them whole, over HTTP/1 with and without "Expect: 100-continue" and over
// HTTP/2, small and large: the client gets the origin's status, fields and
// body. The origin drains up to 1 MiB before it closes, and `with_resets`
// adds an origin that closes at once, which resets the connection with the
// answer just sent: only where a reset keeps what was received before it (not
// on Windows, where it discards what the proxy has not read yet) can that
// answer be passed on. Writes the upload files into `temp_dir`.
void check_early_answers(uint16_t proxy_port, uint16_t origin_port, const std::string& temp_dir,
                         bool with_resets);

// Clients that upload without pause after an origin's early answer (413):
// each connection is closed within a few seconds of the end of the proxy's
// drain (5 s after the answer), and the proxy (process `proxy_pid`) is idle
// afterwards.
void check_fast_uploaders_let_go(uint16_t proxy_port, pid_t proxy_pid, uint16_t origin_port);

}  // namespace sandbox_http_test

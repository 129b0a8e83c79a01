#include <windows.h>
// After windows.h, which it needs.

#include "platform/termination_relay.h"

namespace tandel::platform {
namespace {

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return TRUE;
    default:
      // The process ends when this returns: wait for the main thread to end
      // it after the clean-up.
      Sleep(INFINITE);
      return TRUE;
  }
}

}  // namespace

void restore_default_child_signal() {}

void install_termination_relay() { SetConsoleCtrlHandler(&on_console_event, TRUE); }

void relay_termination_to(std::uint32_t) {}

}  // namespace tandel::platform

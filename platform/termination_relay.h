// How a program that runs one command for its caller keeps its promises when
// the caller asks it to end: the command decides, and the program cleans up
// after the command has ended, then exits with the command's status.
//
// POSIX: SIGTERM, SIGHUP and SIGINT, each unless it was ignored when the
// relay was installed (an ignored one stays ignored), are caught and sent on
// to the command named by relay_termination_to. One that the kernel sent to
// the whole foreground process group (a terminal's ^C or hang-up) is not
// sent again: the command, in that group, has it already. One that arrives
// while no command is named is sent to the next command named, as soon as it
// is named, so that a command started just after the request gets it too.
//
// Windows: Ctrl+C and Ctrl+Break leave this process running: the command,
// on the same console, gets them itself. Closing the console, log-off and
// shut-down hold the handler until this process exits, so that the clean-up
// runs after the command has ended (the system ends the process when its
// time limit for the handler runs out).
//
// Threading: install once, from one thread; the handlers serve every thread
// of the process. The rest from any thread.
#pragma once

#include <cstdint>

namespace tandel::platform {

// Puts SIGCHLD back to its default action. A caller that left it ignored
// would have every child reaped by the system, and its exit status lost.
// Nothing on Windows.
void restore_default_child_signal();

// Installs the relay described above, once.
void install_termination_relay();

// From now on requests go to the process `pid`, the command; 0: to none.
// Requests reach the process through a descriptor of its own (Linux 5.3 and
// later), never another process that took its id after it ended. Nothing on
// Windows.
void relay_termination_to(std::uint32_t pid);

}  // namespace tandel::platform

// Signal handling. The signals the daemon acts on are blocked in every thread and taken by one
// thread with sigwait, which does their work as ordinary code: SIGUSR1, SIGINT and SIGABRT
// request the orderly stop, SIGTERM ends the process at once (after the shutdown notification
// when the computer goes down), SIGQUIT is taken and dropped. SIGHUP and SIGPIPE are ignored.
// SIGSEGV, SIGILL and SIGFPE get a one-shot handler that logs, releases the instance lock and
// lets the fault end the process.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "daemon/daemon_context.h"

// Its existence says the computer is going down; start-up removes it.
constexpr char kShutdownMarker[] = "/var/vexholm/shutdown";

// Blocks the handled signals in the calling thread (so in every thread it starts later), lets
// children start with the signal mask the process had, and starts the agent's signal thread,
// which is handed the context. False when the mask could not be set or the thread not started
// (errno tells).
bool start_signal_handling(const DaemonContext& context);
// Ends the agent's signal thread and waits for it.
void stop_signal_handling(Agent& agent);

// Installs the one-shot handler of SIGSEGV, SIGILL and SIGFPE; its log line goes to the syslog
// socket at that path, connected now (async-signal-safe sending), and it releases the instance
// lock that `lock` holds then. The handler runs on an alternate stack of the calling thread, so a
// stack overflow there is logged as well.
void install_fatal_signal_handlers(const std::unique_ptr<Core::DeviceIdentity>& lock,
                                   const char* logSocketPath = "/dev/log");

// Log request of a stop signal: "Got shutdown signal: %d" for the first one, also during the
// start-up, then the stop request.
void on_shutdown_signal(Util::StopToken& stop, int signal);
// SIGTERM's work: ends an update try under way as a stop would and the live process groups, sends
// the shutdown notifications when the computer goes down, waits (within a bound) for the update
// try to have put back what it kept, then ends the process with status 0.
[[noreturn]] void on_terminate_signal(const DaemonContext& context, int signal);

// The runlevel from `runlevel | cut -d' ' -f2`: a single digit counts, anything else gives -1.
int parse_runlevel(const std::string& output);
// The computer is going down at runlevel 0 or 6, or when the shutdown marker exists.
bool host_going_down(int runlevel, bool markerExists);
// Sends the SHUTDOWN notifications once per process (`sent` tells) when the computer goes down;
// the number of notifications accepted for sending. Tests replace the sender.
int send_shutdown_notification(int runlevel, bool markerExists, std::atomic<bool>& sent,
                               const std::function<int()>& send);

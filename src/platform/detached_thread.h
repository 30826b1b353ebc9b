// Background work of the daemon: every thread is counted, so that shutdown can wait for it
// within a bound before it releases what the thread uses.
#pragma once

#include <functional>

enum class ThreadKind {
    Worker,   // a thread of its own (watchers, senders, long waits)
    Command,  // a command handler: shares the bounded command slots and queue
    Run,      // a run that lasts as long as its child: shares the bounded run slots and queue
};

// Starts the body on a counted detached thread (a worker named `name` when one is given); false
// (body dropped, nothing run) when no thread could be started, the command or run queue is full
// or shutdown has begun.
bool create_detached_thread(std::function<void()> body, ThreadKind kind = ThreadKind::Worker,
                            const char* name = nullptr);

// The two worker threads that main owns: data collection every 5 s and the alert checks every
// 15 s. Both sleep on the stop token and end on a stop request.
#pragma once

// Starts the collection thread, waits for its first pass (not when there is no data source;
// the wait ends on a stop request), then starts the alert thread.
void start_workers();
// Wakes (through the stop request) and joins both threads; call after the stop request.
void join_workers();

// The command dispatcher: walks the commands that a registration reply carries, logs them,
// checks the power permissions, and runs each handler inline or, by a table of the threaded
// commands, on a command thread that owns its copy of the argument and is handed the context.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "actions/automation_tasks.h"
#include "daemon/daemon_context.h"
#include "platform/background_threads.h"

// The incoming request record of the registration replies (soapStub.h).
class ns1__Request;

// How the dispatcher reaches the system; tests give their own.
struct DispatcherActions {
    // Runs a power keyword (execute_power_action), ended by the stop of the run.
    std::function<int(const char* keyword)> powerAction;
    // Each starter is given the handler's name and a label, what names the command to the service
    // (its wire name, a view's path, a run's ids), by which a stop names it if it never ran.
    // Starts a named handler body on a command thread.
    std::function<void(const char* handler, const std::string& label, std::function<void()> body)> startThread;
    // Starts a file or folder view on a view thread; startThread does when this is empty.
    // A view is placed by the file system of its path as written (Util::BackgroundThreads::Submit).
    std::function<void(const char* handler, const std::string& label, Util::BackgroundThreads::Place place,
                       std::function<void()> body)>
        startView;
    // Starts a run (a script or a task, as long as its child lasts) on a run thread, or says why
    // it was dropped.
    std::function<Util::BackgroundThreads::Admission(const char* handler, const std::string& label,
                                                     std::function<void()> body)>
        startRun;
    // Asks for a group-policy load, once after a list with any number of command 173; the
    // loader coalesces these requests into one pending load.
    std::function<void()> reloadGroupPolicy;
    // Stops an automation task (command 295); the row is ignored while this is empty.
    std::function<void(const Actions::TaskSerial&)> stopAutomationTask;
};

// The actions that act for real: the power tool, counted command threads, the group-policy
// loader and the agent's automation tasks.
DispatcherActions real_dispatcher_actions(const DaemonContext& context);

// The run makes one; the main thread hands it every reply's commands.
class Dispatcher {
public:
    Dispatcher(const DaemonContext& context, DispatcherActions actions);

    // Walks the list in order; the commands a stop leaves unstarted (those after it in the list, or
    // after a stop signal came) are named in the stop's line.
    void ProcessCommands(const std::vector<ns1__Request*>& commands);
    // False after an allowed power command (the rest of the list is dropped) and for a null record.
    bool ProcessCommand(ns1__Request* record);
    // True once after one or more commands asked for the full registration (command 69), which
    // the main loop runs once the command list is done, never inside it.
    bool TakeRegistrationRequest();

private:
    const DaemonContext& context_;
    const DispatcherActions actions_;
    // Set by GET_COMPUTER_INFORMATION; the main loop registers once for any number of them.
    std::atomic<bool> registrationRequested_{false};
    // Set by RELOAD_GROUP_POLICY; one load is asked for at the end of the list.
    std::atomic<bool> reloadRequested_{false};
};

// What names the command to the service when a stop names it unrun: its wire name; with a view,
// its path; a script's or a task's run by its ids.
std::string command_label(const ns1__Request& record);

// Writes "Received request <name>..." at LOG_WARNING; note may be null.
void log_command_request(const ns1__Request* record, const char* note);

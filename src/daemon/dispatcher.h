// The command dispatcher: walks the commands that a registration reply carries, logs them,
// checks the power permissions, and runs each handler inline or, by a table of the threaded
// commands, on a detached thread that owns its copy of the argument.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "actions/automation_tasks.h"

// The incoming request record of the registration replies (soapStub.h).
class ns1__Request;

// How the dispatcher reaches the system; tests replace these.
struct DispatcherActions {
    // Runs a power keyword (execute_power_action).
    std::function<int(const char* keyword)> powerAction;
    // Starts a named handler body on a detached thread.
    std::function<void(const char* handler, std::function<void()> body)> startThread;
    // Asks for the full registration of command 69, which the main loop runs once the command
    // list is done (take_registration_request), never inside it.
    std::function<void()> requestRegistration;
    // Asks for a group-policy load, once after a list with any number of command 173; the
    // loader coalesces these requests into one pending load.
    std::function<void()> reloadGroupPolicy;
    // Stops an automation task (command 295); the row is ignored while this is empty.
    std::function<void(const Actions::TaskSerial&)> stopAutomationTask;
};

// The actions in use; the defaults act for real.
DispatcherActions& dispatcher_actions();

void process_commands(const std::vector<ns1__Request*>& commands);
// True once after one or more commands asked for a full registration.
bool take_registration_request();
// False after an allowed power command (the rest of the list is dropped) and for a null record.
bool process_command(ns1__Request* record);
// Writes "Received request <name>..." at LOG_WARNING; note may be null.
void log_command_request(const ns1__Request* record, const char* note);

// The command handlers of ad-hoc scripts: each runs on a command thread (a run on a run thread)
// with its own copy of the command's argument text and does nothing without an AutomationAdHoc.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "actions/automation_ad_hoc.h"

namespace Actions {

// How a stop names an execution that never ran: "automation ad-hoc execution (uuid=U, executionId=E)".
std::string AdHocRunLabel(const std::string& scriptUuid, const std::string& executionId);
// The same from 300's argument text; none when it lists too few elements.
std::optional<std::string> AdHocRunLabel(const std::string& arguments);

// 300: account id, script UUID, execution id, start ticks and a fifth, unused element. Called
// when the command arrives: the execution is registered as starting (a stop finds it from now
// on) and the body that fetches and runs it is returned, for a run thread, with its refusal;
// empty when there is nothing to run. A body dropped unrun forgets the execution; one whose fetch
// the stop cut names it in the stop's line.
PreparedRun prepare_ad_hoc_script(const std::shared_ptr<AutomationAdHoc>& adHoc, const std::string& arguments);
// The same, run at once.
void execute_ad_hoc_script_thread(const std::shared_ptr<AutomationAdHoc>& adHoc, const std::string& arguments);
// 299: script UUID, end ticks. Called when the command arrives: the body returned, for a command
// thread, stops only an execution announced before it.
std::function<void()> prepare_ad_hoc_stop(const std::shared_ptr<AutomationAdHoc>& adHoc, const std::string& arguments);
// The same, run at once: any execution announced so far may be stopped.
void stop_ad_hoc_execution_thread(const std::shared_ptr<AutomationAdHoc>& adHoc, const std::string& arguments,
                                  std::uint64_t announcedUpTo = UINT64_MAX);
// 298: account id, execution id.
void send_ad_hoc_execution_result_thread(const std::shared_ptr<AutomationAdHoc>& adHoc, const std::string& arguments);
// 297: the plain account id.
void send_ad_hoc_executions_thread(const std::shared_ptr<AutomationAdHoc>& adHoc, const std::string& arguments);

}  // namespace Actions

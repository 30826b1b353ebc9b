// The command handlers of ad-hoc scripts: each runs on a command thread with its own copy of
// the command's argument text and does nothing without an AutomationAdHoc.
#pragma once

#include <memory>
#include <string>

#include "actions/automation_ad_hoc.h"

namespace Actions {

// 300: account id, script UUID, execution id, start ticks and a fifth, unused element.
void execute_ad_hoc_script_thread(const std::shared_ptr<AutomationAdHoc>& adHoc, const std::string& arguments);
// 299: script UUID, end ticks.
void stop_ad_hoc_execution_thread(const std::shared_ptr<AutomationAdHoc>& adHoc, const std::string& arguments);
// 298: account id, execution id.
void send_ad_hoc_execution_result_thread(const std::shared_ptr<AutomationAdHoc>& adHoc, const std::string& arguments);
// 297: the plain account id.
void send_ad_hoc_executions_thread(const std::shared_ptr<AutomationAdHoc>& adHoc, const std::string& arguments);

}  // namespace Actions

// The state of AutomationAdHoc that its sender thread shares: the thread never outlives it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "actions/automation_ad_hoc.h"

namespace Actions {

struct AutomationAdHoc::State {
    explicit State(Environment environment) : env(std::move(environment)) {}

    const Environment env;

    mutable std::mutex executionsMutex;
    std::map<std::string, std::vector<AdHocExecution>> executions;
    std::uint64_t lastSerial = 0;
    std::uint64_t lastFinish = 0;

    mutable std::mutex queueMutex;
    std::vector<AdHocExecution> output_queue;
    bool senderRunning = false;
    bool stopping = false;  // the owner is gone: the sender ends
};

// Bytes an execution holds in memory, about: its texts and its record.
std::size_t Footprint(const AutomationAdHoc::AdHocExecution& execution);
// Whether it holds output or variable values that DropOutput would drop.
bool HoldsOutput(const AutomationAdHoc::AdHocExecution& execution);
// Drops the output and the variables' values; what stays says its output was trimmed.
void DropOutput(AutomationAdHoc::AdHocExecution& execution);

}  // namespace Actions

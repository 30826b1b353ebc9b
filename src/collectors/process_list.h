// Process list: one run of ps, its fixed columns split by hand.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collectors/processes.h"
#include "platform/util_factory.h"

namespace Data {

class Processes final : public IProcesses {
public:
    // Command lines are cut to this many bytes (whole UTF-8 sequences).
    static constexpr std::size_t kMaxCommandLength = 4096;
    // How long ps may run (it may hang reading /proc of a process stuck in the kernel); past it
    // its process group is killed and the list cannot be read.
    static constexpr std::chrono::seconds kListTimeLimit{30};

    explicit Processes(Util::IUtilFactory& factory, std::chrono::milliseconds timeLimit = kListTimeLimit);

    std::vector<Types::ProcessInfo> GetProcesses() override;
    std::vector<Types::ProcessInfo> GetProcessesSortedBy(SortOrder order) override;
    void CarryResult(int endEvent) override { this->endEvent = endEvent; }

    // One line of "ps axo pid,%cpu,%mem,rss,time,nlwp,user,command"; empty for the header and malformed lines.
    static std::optional<Types::ProcessInfo> ParseLine(const std::string& line);

private:
    // "[dd-]hh:mm:ss" as ps prints it, or "dd:hh:mm:ss".
    static std::optional<std::chrono::seconds> ParseCpuTime(const std::string& text);

    std::unique_ptr<Util::IProcessFactory> processFactory;
    std::chrono::milliseconds timeLimit;
    int endEvent = -1;  // carried answers only
};

// The processes highest first by the order, equal ones in the order given; empty for an unknown
// order.
std::vector<Types::ProcessInfo> SortProcesses(std::vector<Types::ProcessInfo> processes, IProcesses::SortOrder order);

}  // namespace Data

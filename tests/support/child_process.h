// Runs a real tool to its end, for the tests that check against the host's own tools.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process.h"

namespace Support {

struct ToolRun {
    int exitCode = -1;
    std::string output;
};

// Runs a program directly (no shell) to its end.
inline ToolRun RunTool(const std::string& program, const std::vector<std::string>& arguments)
{
    Util::ProcessFactory factory;
    const std::unique_ptr<Util::IProcess> run = factory.CreateProcess(program, arguments);
    if (!run)
        throw std::runtime_error("could not run " + program);
    return {run->GetExitCode(), run->GetOutput()};
}

}  // namespace Support

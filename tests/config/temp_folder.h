// A fresh folder under the temporary directory, removed with its contents; and a helper that
// runs a real tool and gives its exit code and output.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace StateTest {

class TempFolder {
public:
    TempFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "vexholm-state-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder()
    {
        std::error_code error;
        std::filesystem::remove_all(path_, error);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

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

}  // namespace StateTest

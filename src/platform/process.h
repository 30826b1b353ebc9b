// Process runner: runs one command to its end and keeps its exit code and output.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace Util {

using Environment = std::map<std::string, std::string>;
using StartCallback = std::function<void(int)>;

class IProcess {
public:
    virtual ~IProcess() = default;
    virtual bool Succeeded() const = 0;
    virtual int GetExitCode() const = 0;
    // Standard output and standard error together, in the order written.
    virtual std::string GetOutput() const = 0;
};

class IProcessFactory {
public:
    virtual ~IProcessFactory() = default;
    // Shell form: "/bin/sh" "-c" commandLine. Direct form: program path and arguments, no PATH search.
    // An empty pointer means the command never started or a system call around it failed.
    virtual std::unique_ptr<IProcess> CreateProcess(const std::string& commandLine) noexcept = 0;
    virtual std::unique_ptr<IProcess> CreateProcess(const std::string& program, const std::vector<std::string>& arguments) noexcept = 0;
    virtual std::unique_ptr<IProcess> CreateProcess(const std::string& commandLine, const Environment& environment) noexcept = 0;
    virtual std::unique_ptr<IProcess> CreateProcess(const std::string& program, const std::vector<std::string>& arguments,
                                                    const Environment& environment) noexcept = 0;
    virtual std::unique_ptr<IProcess> CreateProcess(const std::string& commandLine, const Environment& environment,
                                                    const StartCallback& onStart) noexcept = 0;
    virtual std::unique_ptr<IProcess> CreateProcess(const std::string& program, const std::vector<std::string>& arguments,
                                                    const Environment& environment, const StartCallback& onStart) noexcept = 0;
    // Full path of a program as `which` reports it.
    virtual std::optional<std::string> FindExecutable(const std::string& name) = 0;
};

class Process final : public IProcess {
public:
    using Command = std::variant<std::string, std::pair<std::string, std::vector<std::string>>>;

    // Both run the command before they return; failures of the runner throw std::runtime_error.
    Process(const std::string& commandLine, const Environment& environment, StartCallback onStart);
    Process(const std::string& program, const std::vector<std::string>& arguments, const Environment& environment,
            StartCallback onStart);

    bool Succeeded() const override { return exitCode_ == 0; }
    int GetExitCode() const override { return exitCode_; }
    std::string GetOutput() const override { return output_; }

private:
    void RunCommand(const Command& command, const Environment& environment);

    StartCallback onStart_;
    int exitCode_ = -1;
    std::string output_;
};

class ProcessFactory : public IProcessFactory {
public:
    std::unique_ptr<IProcess> CreateProcess(const std::string& commandLine) noexcept override;
    std::unique_ptr<IProcess> CreateProcess(const std::string& program, const std::vector<std::string>& arguments) noexcept override;
    std::unique_ptr<IProcess> CreateProcess(const std::string& commandLine, const Environment& environment) noexcept override;
    std::unique_ptr<IProcess> CreateProcess(const std::string& program, const std::vector<std::string>& arguments,
                                            const Environment& environment) noexcept override;
    std::unique_ptr<IProcess> CreateProcess(const std::string& commandLine, const Environment& environment,
                                            const StartCallback& onStart) noexcept override;
    std::unique_ptr<IProcess> CreateProcess(const std::string& program, const std::vector<std::string>& arguments,
                                            const Environment& environment, const StartCallback& onStart) noexcept override;
    std::optional<std::string> FindExecutable(const std::string& name) override;
};

}  // namespace Util

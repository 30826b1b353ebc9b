// Fakes of the platform interfaces, for what this machine lacks and for faults.
// Where the real thing runs here, tests use it instead.
#pragma once

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/util_factory.h"

namespace Fake {

// In-memory file system: files by path text, directories as a set of paths.
class FileSystem : public Util::IFileSystem {
public:
    struct State {
        std::mutex mutex;
        std::map<std::string, std::string> files;
        std::map<std::string, bool> directories;
        std::map<std::string, std::chrono::system_clock::time_point> writeTimes;
        bool failWrites = false;
    };

    explicit FileSystem(std::shared_ptr<State> state = std::make_shared<State>()) : state_(std::move(state)) {}
    State& state() { return *state_; }
    std::shared_ptr<State> shared() { return state_; }

    bool Copy(const std::filesystem::path& source, const std::filesystem::path& destination) noexcept override;
    bool Exists(const std::filesystem::path& path) noexcept override;
    bool Remove(const std::filesystem::path& path, bool recursive) noexcept override;
    bool CreateDirectory(const std::filesystem::path& path) noexcept override;
    std::optional<std::string> ReadFile(const std::filesystem::path& path) noexcept override;
    bool WriteFile(const std::filesystem::path& path, const std::string& text) noexcept override;
    // As WriteFile; failWrites leaves the old content.
    bool ReplaceFile(const std::filesystem::path& path, const std::string& text) noexcept override;
    std::optional<std::vector<std::filesystem::path>> ListDirectory(const std::filesystem::path& path) noexcept override;
    std::optional<std::chrono::system_clock::time_point> GetStatusChangeTime(const std::filesystem::path& path) noexcept override;
    std::optional<std::chrono::system_clock::time_point> GetLastWriteTime(const std::filesystem::path& path) noexcept override;
    std::optional<std::chrono::system_clock::time_point> GetLastAccessTime(const std::filesystem::path& path) noexcept override;

private:
    std::shared_ptr<State> state_;
};

// A finished run with a given exit code and output.
class Process : public Util::IProcess {
public:
    Process(int exitCode, std::string output, bool outputCut = false)
        : exitCode_(exitCode), output_(std::move(output)), outputCut_(outputCut) {}
    bool Succeeded() const override { return exitCode_ == 0; }
    int GetExitCode() const override { return exitCode_; }
    std::string GetOutput() const override { return output_; }
    bool OutputCut() const override { return outputCut_; }

private:
    int exitCode_;
    std::string output_;
    bool outputCut_;
};

// Replays recorded runs and records every command it was given.
// A command is keyed by its text: the command line, or the program and its arguments joined by spaces.
class ProcessFactory : public Util::IProcessFactory {
public:
    struct Reply {
        int exitCode = 0;
        std::string output;
        bool startFails = false;  // the factory returns an empty pointer
    };
    struct State {
        std::mutex mutex;
        std::map<std::string, std::deque<Reply>> replies;  // the last reply of a queue repeats
        std::map<std::string, std::string> executables;    // name -> path for FindExecutable
        std::vector<std::string> commands;                 // every command run, in order
        std::vector<Util::Environment> environments;
        std::vector<Util::RunOptions> options;             // every run's options (plain ones for the older forms)
    };

    explicit ProcessFactory(std::shared_ptr<State> state = std::make_shared<State>()) : state_(std::move(state)) {}
    State& state() { return *state_; }
    std::shared_ptr<State> shared() { return state_; }

    void Expect(const std::string& command, int exitCode, const std::string& output);
    void ExpectStartFailure(const std::string& command);
    void AddExecutable(const std::string& name, const std::string& path);
    std::vector<std::string> Commands();

    std::unique_ptr<Util::IProcess> CreateProcess(const std::string& commandLine) noexcept override;
    std::unique_ptr<Util::IProcess> CreateProcess(const std::string& program, const std::vector<std::string>& arguments) noexcept override;
    std::unique_ptr<Util::IProcess> CreateProcess(const std::string& commandLine, const Util::Environment& environment) noexcept override;
    std::unique_ptr<Util::IProcess> CreateProcess(const std::string& program, const std::vector<std::string>& arguments,
                                                  const Util::Environment& environment) noexcept override;
    std::unique_ptr<Util::IProcess> CreateProcess(const std::string& commandLine, const Util::Environment& environment,
                                                  const Util::StartCallback& onStart) noexcept override;
    std::unique_ptr<Util::IProcess> CreateProcess(const std::string& program, const std::vector<std::string>& arguments,
                                                  const Util::Environment& environment,
                                                  const Util::StartCallback& onStart) noexcept override;
    std::unique_ptr<Util::IProcess> CreateProcess(const std::string& program, const std::vector<std::string>& arguments,
                                                  const Util::RunOptions& options) noexcept override;
    std::optional<std::string> FindExecutable(const std::string& name) override;

    static std::string Key(const std::string& program, const std::vector<std::string>& arguments);

private:
    std::unique_ptr<Util::IProcess> Run(const std::string& key, const Util::Environment& environment,
                                        const Util::StartCallback& onStart);
    std::unique_ptr<Util::IProcess> Run(const std::string& key, const Util::RunOptions& options);
    std::shared_ptr<State> state_;
};

// A timer fired by hand.
class Timer : public Util::ITimer {
public:
    struct State {
        std::mutex mutex;
        bool armed = false;
        bool periodic = false;
        std::chrono::milliseconds interval{0};
        std::function<void()> callback;
        int starts = 0;
    };

    explicit Timer(std::shared_ptr<State> state = std::make_shared<State>()) : state_(std::move(state)) {}
    State& state() { return *state_; }
    std::shared_ptr<State> shared() { return state_; }

    void StartOnce(const std::chrono::milliseconds& interval, std::function<void()> callback) noexcept override;
    void StartPeriodic(const std::chrono::milliseconds& interval, std::function<void()> callback) noexcept override;
    void Stop() noexcept override;
    // Calls the callback as the worker would; a one-shot disarms first. False when not armed.
    bool Fire();

private:
    std::shared_ptr<State> state_;
};

class SystemApiWrapper : public Util::ISystemApiWrapper {
public:
    MOCK_METHOD(FILE*, setmntent, (const char*, const char*), (override));
    MOCK_METHOD(struct mntent*, getmntent_r, (FILE*, struct mntent*, char*, int), (override));
    MOCK_METHOD(int, endmntent, (FILE*), (override));
    MOCK_METHOD(int, statvfs, (const char*, struct statvfs*), (override));
    MOCK_METHOD(int, unsupported_call_of_two, (void*, void*), (override));
    MOCK_METHOD(int, socket, (int, int, int), (override));
    MOCK_METHOD(int, close, (int), (override));
    MOCK_METHOD(int, ioctl, (int, unsigned long, void*), (override));
    MOCK_METHOD(struct ifaddrs*, getifaddrs, (), (override));
    MOCK_METHOD(void, freeifaddrs, (struct ifaddrs*), (override));
    MOCK_METHOD(int, sysctl, (int*, int, void*, size_t*, void*, size_t), (override));
    MOCK_METHOD(int, unsupported_call_of_three, (void*, void*, void*), (override));
    MOCK_METHOD(void, setutxent, (), (override));
    MOCK_METHOD(struct utmpx*, getutxent, (), (override));
    MOCK_METHOD(void, endutxent, (), (override));
};

// Answers what the test sets and counts the installs; installs nothing.
class PackageManager : public Util::IPackageManager {
public:
    struct State {
        std::atomic<int> installs{0};
        std::string installable;  // the one name whose install succeeds; empty: none
        std::function<void()> onInstall;  // runs before a successful install returns
        std::optional<std::vector<Util::Package>> installed;
        std::optional<std::vector<Util::PackageUpdate>> updates;
        std::optional<bool> rebootRequired;
    };

    explicit PackageManager(std::shared_ptr<State> state = std::make_shared<State>()) : state_(std::move(state)) {}
    bool Install(const std::string& name) override
    {
        ++state_->installs;
        const bool succeeds = !state_->installable.empty() && name == state_->installable;
        if (succeeds && state_->onInstall)
            state_->onInstall();
        return succeeds;
    }
    std::optional<std::vector<Util::Package>> GetInstalledPackages() override { return state_->installed; }
    std::optional<std::vector<Util::PackageUpdate>> GetAvailableUpdates() override { return state_->updates; }
    std::optional<bool> IsRebootRequired() override { return state_->rebootRequired; }

private:
    std::shared_ptr<State> state_;
};

// Hands out fakes that share one state each, so a test can set them up and inspect them.
// A slot set to nullptr for a kind makes that Create return an empty pointer.
class UtilFactory : public Util::IUtilFactory {
public:
    std::shared_ptr<FileSystem::State> files = std::make_shared<FileSystem::State>();
    std::shared_ptr<ProcessFactory::State> processes = std::make_shared<ProcessFactory::State>();
    std::shared_ptr<Timer::State> lastTimer;
    std::vector<std::shared_ptr<Timer::State>> timers;
    std::function<std::unique_ptr<Util::IPackageManager>()> makePackageManager;
    std::function<std::unique_ptr<Util::ISystemApiWrapper>()> makeSystemApi;

    std::unique_ptr<Util::IFileSystem> CreateFileSystem() noexcept override;
    std::unique_ptr<Util::IPackageManager> CreatePackageManager() noexcept override;
    std::unique_ptr<Util::IProcessFactory> CreateProcessFactory() noexcept override;
    std::unique_ptr<Util::ISystemApiWrapper> CreateSystemApiWrapper() noexcept override;
    std::unique_ptr<Util::ITimer> CreateTimer() noexcept override;
};

// The real system, but timers fired by hand; timer holds the last one made.
class HandTimerFactory : public Util::IUtilFactory {
public:
    std::shared_ptr<Timer::State> timer;

    std::unique_ptr<Util::IFileSystem> CreateFileSystem() noexcept override { return real_.CreateFileSystem(); }
    std::unique_ptr<Util::IPackageManager> CreatePackageManager() noexcept override { return nullptr; }
    std::unique_ptr<Util::IProcessFactory> CreateProcessFactory() noexcept override
    {
        return real_.CreateProcessFactory();
    }
    std::unique_ptr<Util::ISystemApiWrapper> CreateSystemApiWrapper() noexcept override
    {
        return real_.CreateSystemApiWrapper();
    }
    std::unique_ptr<Util::ITimer> CreateTimer() noexcept override
    {
        timer = std::make_shared<Timer::State>();
        return std::make_unique<Timer>(timer);
    }

private:
    Util::UtilFactory real_;
};

}  // namespace Fake

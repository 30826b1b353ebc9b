#include "support/fakes.h"

#include <algorithm>

namespace Fake {

namespace {
std::string Text(const std::filesystem::path& path) { return path.lexically_normal().string(); }
}  // namespace

bool FileSystem::Copy(const std::filesystem::path& source, const std::filesystem::path& destination) noexcept {
    std::lock_guard lock(state_->mutex);
    auto it = state_->files.find(Text(source));
    if (it == state_->files.end() || state_->failWrites) return false;
    state_->files[Text(destination)] = it->second;
    return true;
}

bool FileSystem::Exists(const std::filesystem::path& path) noexcept {
    std::lock_guard lock(state_->mutex);
    return state_->files.count(Text(path)) || state_->directories.count(Text(path));
}

bool FileSystem::Remove(const std::filesystem::path& path, bool recursive) noexcept {
    std::lock_guard lock(state_->mutex);
    const std::string key = Text(path);
    bool removed = state_->files.erase(key) > 0;
    if (state_->directories.count(key)) {
        const std::string prefix = key + "/";
        bool hasChildren = false;
        for (const auto& [name, content] : state_->files) hasChildren |= name.rfind(prefix, 0) == 0;
        for (const auto& [name, flag] : state_->directories) hasChildren |= name.rfind(prefix, 0) == 0;
        if (hasChildren && !recursive) return false;
        for (auto it = state_->files.begin(); it != state_->files.end();)
            it = it->first.rfind(prefix, 0) == 0 ? state_->files.erase(it) : std::next(it);
        for (auto it = state_->directories.begin(); it != state_->directories.end();)
            it = it->first.rfind(prefix, 0) == 0 ? state_->directories.erase(it) : std::next(it);
        state_->directories.erase(key);
        removed = true;
    }
    return removed;
}

bool FileSystem::CreateDirectory(const std::filesystem::path& path) noexcept {
    std::lock_guard lock(state_->mutex);
    return state_->directories.emplace(Text(path), true).second;
}

std::optional<std::string> FileSystem::ReadFile(const std::filesystem::path& path) noexcept {
    std::lock_guard lock(state_->mutex);
    auto it = state_->files.find(Text(path));
    if (it == state_->files.end()) return std::nullopt;
    return it->second;
}

bool FileSystem::WriteFile(const std::filesystem::path& path, const std::string& text) noexcept {
    std::lock_guard lock(state_->mutex);
    if (state_->failWrites) return false;
    state_->files[Text(path)] = text;
    state_->writeTimes[Text(path)] = std::chrono::system_clock::now();
    return true;
}

bool FileSystem::ReplaceFile(const std::filesystem::path& path, const std::string& text) noexcept {
    return WriteFile(path, text);
}

std::optional<std::vector<std::filesystem::path>> FileSystem::ListDirectory(const std::filesystem::path& path) noexcept {
    std::lock_guard lock(state_->mutex);
    const std::string key = Text(path);
    if (!state_->directories.count(key)) return std::nullopt;
    std::vector<std::filesystem::path> entries;
    const std::string prefix = key + "/";
    auto direct = [&](const std::string& name) {
        return name.rfind(prefix, 0) == 0 && name.find('/', prefix.size()) == std::string::npos;
    };
    for (const auto& [name, content] : state_->files)
        if (direct(name)) entries.emplace_back(name);
    for (const auto& [name, flag] : state_->directories)
        if (direct(name)) entries.emplace_back(name);
    return entries;
}

std::optional<std::chrono::system_clock::time_point> FileSystem::GetStatusChangeTime(const std::filesystem::path& path) noexcept {
    return GetLastWriteTime(path);
}

std::optional<std::chrono::system_clock::time_point> FileSystem::GetLastWriteTime(const std::filesystem::path& path) noexcept {
    std::lock_guard lock(state_->mutex);
    auto it = state_->writeTimes.find(Text(path));
    if (it != state_->writeTimes.end()) return it->second;
    if (state_->files.count(Text(path)) || state_->directories.count(Text(path)))
        return std::chrono::system_clock::time_point{};
    return std::nullopt;
}

std::optional<std::chrono::system_clock::time_point> FileSystem::GetLastAccessTime(const std::filesystem::path& path) noexcept {
    return GetLastWriteTime(path);
}

void ProcessFactory::Expect(const std::string& command, int exitCode, const std::string& output) {
    std::lock_guard lock(state_->mutex);
    state_->replies[command].push_back(Reply{exitCode, output, false});
}

void ProcessFactory::ExpectStartFailure(const std::string& command) {
    std::lock_guard lock(state_->mutex);
    state_->replies[command].push_back(Reply{-1, "", true});
}

void ProcessFactory::AddExecutable(const std::string& name, const std::string& path) {
    std::lock_guard lock(state_->mutex);
    state_->executables[name] = path;
}

std::vector<std::string> ProcessFactory::Commands() {
    std::lock_guard lock(state_->mutex);
    return state_->commands;
}

std::string ProcessFactory::Key(const std::string& program, const std::vector<std::string>& arguments) {
    std::string key = program;
    for (const auto& argument : arguments) key += " " + argument;
    return key;
}

std::unique_ptr<Util::IProcess> ProcessFactory::Run(const std::string& key, const Util::Environment& environment,
                                                    const Util::StartCallback& onStart) {
    Util::RunOptions options;
    options.environment = environment;
    options.onStart = onStart;
    return Run(key, options);
}

std::unique_ptr<Util::IProcess> ProcessFactory::Run(const std::string& key, const Util::RunOptions& options) {
    Reply reply{127, "", false};
    {
        std::lock_guard lock(state_->mutex);
        state_->commands.push_back(key);
        state_->environments.push_back(options.environment);
        state_->options.push_back(options);
        auto it = state_->replies.find(key);
        if (it != state_->replies.end() && !it->second.empty()) {
            reply = it->second.front();
            if (it->second.size() > 1) it->second.pop_front();
        }
    }
    if (reply.startFails) return nullptr;
    if (options.onStart) options.onStart(4242);
    const bool cut = reply.output.size() > options.outputLimit;
    if (cut) reply.output.resize(options.outputLimit);
    return std::make_unique<Process>(reply.exitCode, reply.output, cut);
}

std::unique_ptr<Util::IProcess> ProcessFactory::CreateProcess(const std::string& commandLine) noexcept {
    return Run(commandLine, {}, {});
}
std::unique_ptr<Util::IProcess> ProcessFactory::CreateProcess(const std::string& program,
                                                              const std::vector<std::string>& arguments) noexcept {
    return Run(Key(program, arguments), {}, {});
}
std::unique_ptr<Util::IProcess> ProcessFactory::CreateProcess(const std::string& commandLine,
                                                              const Util::Environment& environment) noexcept {
    return Run(commandLine, environment, {});
}
std::unique_ptr<Util::IProcess> ProcessFactory::CreateProcess(const std::string& program, const std::vector<std::string>& arguments,
                                                              const Util::Environment& environment) noexcept {
    return Run(Key(program, arguments), environment, {});
}
std::unique_ptr<Util::IProcess> ProcessFactory::CreateProcess(const std::string& commandLine, const Util::Environment& environment,
                                                              const Util::StartCallback& onStart) noexcept {
    return Run(commandLine, environment, onStart);
}
std::unique_ptr<Util::IProcess> ProcessFactory::CreateProcess(const std::string& program, const std::vector<std::string>& arguments,
                                                              const Util::Environment& environment,
                                                              const Util::StartCallback& onStart) noexcept {
    return Run(Key(program, arguments), environment, onStart);
}

std::unique_ptr<Util::IProcess> ProcessFactory::CreateProcess(const std::string& program, const std::vector<std::string>& arguments,
                                                              const Util::RunOptions& options) noexcept {
    return Run(Key(program, arguments), options);
}

std::optional<std::string> ProcessFactory::FindExecutable(const std::string& name) {
    std::lock_guard lock(state_->mutex);
    auto it = state_->executables.find(name);
    if (it == state_->executables.end()) return std::nullopt;
    return it->second;
}

void Timer::StartOnce(const std::chrono::milliseconds& interval, std::function<void()> callback) noexcept {
    std::lock_guard lock(state_->mutex);
    state_->armed = true;
    state_->periodic = false;
    state_->interval = interval;
    state_->callback = std::move(callback);
    ++state_->starts;
}

void Timer::StartPeriodic(const std::chrono::milliseconds& interval, std::function<void()> callback) noexcept {
    std::lock_guard lock(state_->mutex);
    state_->armed = true;
    state_->periodic = true;
    state_->interval = interval;
    state_->callback = std::move(callback);
    ++state_->starts;
}

void Timer::Stop() noexcept {
    std::lock_guard lock(state_->mutex);
    state_->armed = false;
}

bool Timer::Fire() {
    std::function<void()> callback;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->armed) return false;
        if (!state_->periodic) state_->armed = false;
        callback = state_->callback;
    }
    callback();
    return true;
}

std::unique_ptr<Util::IFileSystem> UtilFactory::CreateFileSystem() noexcept {
    if (!files) return nullptr;
    return std::make_unique<FileSystem>(files);
}

std::unique_ptr<Util::IPackageManager> UtilFactory::CreatePackageManager() noexcept {
    return makePackageManager ? makePackageManager() : nullptr;
}

std::unique_ptr<Util::IProcessFactory> UtilFactory::CreateProcessFactory() noexcept {
    if (!processes) return nullptr;
    return std::make_unique<ProcessFactory>(processes);
}

std::unique_ptr<Util::ISystemApiWrapper> UtilFactory::CreateSystemApiWrapper() noexcept {
    return makeSystemApi ? makeSystemApi() : nullptr;
}

std::unique_ptr<Util::ITimer> UtilFactory::CreateTimer() noexcept {
    lastTimer = std::make_shared<Timer::State>();
    timers.push_back(lastTimer);
    return std::make_unique<Timer>(lastTimer);
}

}  // namespace Fake

// Real package tools reached through chosen paths: a process factory whose FindExecutable
// knows only the given programs (often small wrapper scripts), inside a utility factory that
// hands out the real process runner and file system.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/util_factory.h"

namespace RealTools {

using Programs = std::map<std::string, std::string>;  // name -> path

class ProcessFactory : public Util::ProcessFactory {
public:
    explicit ProcessFactory(Programs programs) : programs_(std::move(programs)) {}
    std::optional<std::string> FindExecutable(const std::string& name) override {
        auto it = programs_.find(name);
        if (it == programs_.end()) return std::nullopt;
        return it->second;
    }

private:
    Programs programs_;
};

class UtilFactory : public Util::IUtilFactory {
public:
    explicit UtilFactory(Programs programs) : programs_(std::move(programs)) {}
    std::unique_ptr<Util::IFileSystem> CreateFileSystem() noexcept override { return real_.CreateFileSystem(); }
    std::unique_ptr<Util::IPackageManager> CreatePackageManager() noexcept override {
        try {
            return std::make_unique<Util::PackageManager>(*this);
        } catch (...) {
            return nullptr;
        }
    }
    std::unique_ptr<Util::IProcessFactory> CreateProcessFactory() noexcept override {
        return std::make_unique<ProcessFactory>(programs_);
    }
    std::unique_ptr<Util::ISystemApiWrapper> CreateSystemApiWrapper() noexcept override {
        return real_.CreateSystemApiWrapper();
    }
    std::unique_ptr<Util::ITimer> CreateTimer() noexcept override { return real_.CreateTimer(); }

private:
    Programs programs_;
    Util::UtilFactory real_;
};

// Writes an executable shell script.
inline std::string WriteScript(const std::filesystem::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
}

}  // namespace RealTools

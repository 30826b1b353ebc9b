// Helpers of the collector tests: the real platform services with a fake package manager and an
// optional root directory for files, a DMI reader with set answers, and a shell runner for comparisons.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collectors/dmi.h"
#include "platform/strings.h"
#include "support/child_process.h"
#include "support/fakes.h"
#include "platform/util_factory.h"

namespace CollectorTest {

using Support::Shell;

// The real file system, with every path taken below a root directory.
class RootedFileSystem : public Util::IFileSystem {
public:
    explicit RootedFileSystem(std::filesystem::path root) : root(std::move(root)) {}
    bool Copy(const std::filesystem::path& s, const std::filesystem::path& d) noexcept override { return real.Copy(At(s), At(d)); }
    bool Exists(const std::filesystem::path& p) noexcept override { return real.Exists(At(p)); }
    bool Remove(const std::filesystem::path& p, bool r) noexcept override { return real.Remove(At(p), r); }
    bool CreateDirectory(const std::filesystem::path& p) noexcept override { return real.CreateDirectory(At(p)); }
    std::optional<std::string> ReadFile(const std::filesystem::path& p) noexcept override { return real.ReadFile(At(p)); }
    bool WriteFile(const std::filesystem::path& p, const std::string& t) noexcept override { return real.WriteFile(At(p), t); }
    bool ReplaceFile(const std::filesystem::path& p, const std::string& t) noexcept override { return real.ReplaceFile(At(p), t); }
    std::optional<std::vector<std::filesystem::path>> ListDirectory(const std::filesystem::path& p) noexcept override {
        return real.ListDirectory(At(p));
    }
    std::optional<std::chrono::system_clock::time_point> GetStatusChangeTime(const std::filesystem::path& p) noexcept override {
        return real.GetStatusChangeTime(At(p));
    }
    std::optional<std::chrono::system_clock::time_point> GetLastWriteTime(const std::filesystem::path& p) noexcept override {
        return real.GetLastWriteTime(At(p));
    }
    std::optional<std::chrono::system_clock::time_point> GetLastAccessTime(const std::filesystem::path& p) noexcept override {
        return real.GetLastAccessTime(At(p));
    }
    std::unique_ptr<Util::IKeptFile> OpenKept(const std::filesystem::path& p) noexcept override { return real.OpenKept(At(p)); }

private:
    std::filesystem::path At(const std::filesystem::path& path) const { return root / path.relative_path(); }
    std::filesystem::path root;
    Util::FileSystem real;
};

// Real services, but a fake package manager (tests never install anything) and optionally rooted files.
class RealFactory : public Util::IUtilFactory {
public:
    std::shared_ptr<Fake::PackageManager::State> packages = std::make_shared<Fake::PackageManager::State>();
    std::filesystem::path fileRoot;  // empty: the real root

    std::unique_ptr<Util::IFileSystem> CreateFileSystem() noexcept override {
        if (fileRoot.empty()) return real.CreateFileSystem();
        return std::make_unique<RootedFileSystem>(fileRoot);
    }
    std::unique_ptr<Util::IPackageManager> CreatePackageManager() noexcept override {
        return std::make_unique<Fake::PackageManager>(packages);
    }
    std::unique_ptr<Util::IProcessFactory> CreateProcessFactory() noexcept override { return real.CreateProcessFactory(); }
    std::unique_ptr<Util::ISystemApiWrapper> CreateSystemApiWrapper() noexcept override { return real.CreateSystemApiWrapper(); }
    std::unique_ptr<Util::ITimer> CreateTimer() noexcept override { return real.CreateTimer(); }

private:
    Util::UtilFactory real;
};

// A DMI reader with set answers; nothing set answers like a board without tables.
class FakeDmiDecode : public Data::IDmiDecode {
public:
    std::map<Data::DmiType, Data::DmiRecord> records;      // first record of each type
    std::map<Data::DmiType, std::vector<std::string>> handles;
    std::map<std::string, Data::DmiRecord> byHandle;
    std::optional<std::string> smbiosVersion;

    std::optional<Data::DmiRecord> GetRecord(Data::DmiType type) noexcept override {
        auto it = records.find(type);
        if (it == records.end()) return std::nullopt;
        return it->second;
    }
    std::vector<std::string> GetRecordHandles(Data::DmiType type) override {
        auto it = handles.find(type);
        return it == handles.end() ? std::vector<std::string>{} : it->second;
    }
    std::optional<Data::DmiRecord> GetRecordByHandle(const std::string& handle) noexcept override {
        auto it = byHandle.find(handle);
        if (it == byHandle.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::string> GetSmbiosVersion() override { return smbiosVersion; }
};

}  // namespace CollectorTest

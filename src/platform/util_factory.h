// Utility factory: hands out the operating-system services as owning pointers.
#pragma once

#include <memory>

#include "platform/file_system.h"
#include "platform/package_manager.h"
#include "platform/process.h"
#include "platform/system_api.h"
#include "platform/timer.h"

namespace Util {

class IUtilFactory {
public:
    virtual ~IUtilFactory() = default;
    // Each returns a new object, or an empty pointer when construction failed.
    virtual std::unique_ptr<IFileSystem> CreateFileSystem() noexcept = 0;
    virtual std::unique_ptr<IPackageManager> CreatePackageManager() noexcept = 0;
    virtual std::unique_ptr<IProcessFactory> CreateProcessFactory() noexcept = 0;
    virtual std::unique_ptr<ISystemApiWrapper> CreateSystemApiWrapper() noexcept = 0;
    virtual std::unique_ptr<ITimer> CreateTimer() noexcept = 0;
    // A timer whose worker threads carry the name.
    std::unique_ptr<ITimer> CreateNamedTimer(const char* threadName) noexcept {
        std::unique_ptr<ITimer> timer = CreateTimer();
        if (timer) timer->SetThreadName(threadName);
        return timer;
    }
};

class UtilFactory final : public IUtilFactory {
public:
    std::unique_ptr<IFileSystem> CreateFileSystem() noexcept override;
    std::unique_ptr<IPackageManager> CreatePackageManager() noexcept override;
    std::unique_ptr<IProcessFactory> CreateProcessFactory() noexcept override;
    std::unique_ptr<ISystemApiWrapper> CreateSystemApiWrapper() noexcept override;
    std::unique_ptr<ITimer> CreateTimer() noexcept override;
};

}  // namespace Util

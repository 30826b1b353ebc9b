#include "platform/util_factory.h"

#include <new>

namespace Util {

namespace {

// Construction failures of any kind become an empty pointer.
template <typename Interface, typename Make>
std::unique_ptr<Interface> Create(Make make) noexcept {
    try {
        return make();
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

std::unique_ptr<IFileSystem> UtilFactory::CreateFileSystem() noexcept {
    return Create<IFileSystem>([] { return std::make_unique<FileSystem>(); });
}

std::unique_ptr<IPackageManager> UtilFactory::CreatePackageManager() noexcept {
    return Create<IPackageManager>([this] { return std::make_unique<PackageManager>(*this); });
}

std::unique_ptr<IProcessFactory> UtilFactory::CreateProcessFactory() noexcept {
    return Create<IProcessFactory>([] { return std::make_unique<ProcessFactory>(); });
}

std::unique_ptr<ISystemApiWrapper> UtilFactory::CreateSystemApiWrapper() noexcept {
    return Create<ISystemApiWrapper>([] { return std::make_unique<SystemApiWrapper>(); });
}

std::unique_ptr<ITimer> UtilFactory::CreateTimer() noexcept {
    return Create<ITimer>([] { return std::make_unique<Timer>(); });
}

}  // namespace Util

// Service list: the services of the running init system through systemctl, initctl or service.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "collectors/services.h"
#include "platform/util_factory.h"

namespace Data {

class Services final : public IServices {
public:
    // Chooses the back-end once: systemd only when it is the running init, then Upstart, BSD rc.d, SysV.
    explicit Services(Util::IUtilFactory& factory);

    InitSystem GetInitSystem() override;
    std::optional<std::vector<ServiceData>> GetServices() override;

private:
    std::unique_ptr<IServices> backend;  // empty: no service manager found
};

}  // namespace Data

// The system services of the computer and the init system that runs them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/init_system.h"

namespace Data {

enum class ServiceState : std::int32_t {
    Stopped = 0,
    StartPending = 1,
    StopPending = 2,
    Running = 3,
    ContinuePending = 4,
    PausePending = 5,
    Paused = 6,
};

struct ServiceData {
    std::string name;  // as the service manager lists it ("ssh.service" for systemd)
    std::string displayName;
    ServiceState state = ServiceState::Stopped;
    bool missed = false;
};

class IServices {
public:
    virtual ~IServices() = default;
    virtual InitSystem GetInitSystem() = 0;
    // In the order the manager lists them; empty when there is no manager or its listing fails.
    virtual std::optional<std::vector<ServiceData>> GetServices() = 0;
};

}  // namespace Data

// Debian's tinyproxy as the HTTP proxy of a test: loopback only, Basic credentials, CONNECT
// allowed to one port.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <thread>

namespace ServiceTest {

class TinyProxy {
public:
    // Starts it and waits until it accepts connections; throws std::runtime_error when it
    // cannot (IsAvailable tells whether the program is installed).
    TinyProxy(const std::string& directory, const std::string& user, const std::string& password,
              std::uint16_t connectPort);
    ~TinyProxy();
    TinyProxy(const TinyProxy&) = delete;
    TinyProxy& operator=(const TinyProxy&) = delete;

    static bool IsAvailable();
    std::uint16_t Port() const { return port_; }

private:
    void Stop();

    pid_t pid_ = -1;
    int output_ = -1;
    std::thread drain_;
    std::uint16_t port_ = 0;
};

}  // namespace ServiceTest

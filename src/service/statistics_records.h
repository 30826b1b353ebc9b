// The monitoring results the service takes, in plain values: the statistics summary
// (SetComputerStatistics), the watched ports, certificates and web sites, and the ping
// responses. The calls make their wire form.
#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace Core {

enum class StatisticsType { CpuUsage, FreeMemory, TotalMemory, SystemDrive, StorageSpace, Ipv4 };

// Every value goes out; the object only when set.
struct ComputerStatistic {
    std::time_t dateTime = 0;
    StatisticsType type = StatisticsType::CpuUsage;
    std::string valueString;
    int valueInteger = 0, valueIntegerMin = 0, valueIntegerMax = 0;
    double valueNumeric = 0, valueNumericMin = 0, valueNumericMax = 0;
    bool valueBoolean = false;
    std::optional<std::string> valueObject;
};

enum class PingResponseStatus { Normal, Warning, Error };

struct PingResponseStatusRecord {
    std::string identifier, address, name;
    PingResponseStatus lastResult = PingResponseStatus::Warning;
    std::string lastResultText;
};

enum class PortProtocol { Tcp, Udp };

struct PortStatusRecord {
    int number = 0;
    std::string name;
    PortProtocol protocol = PortProtocol::Tcp;
    bool localComputer = true;
    std::optional<std::string> remoteComputer;
    bool open = false;
};

enum class CertificateStatus { Valid, Warning, Invalid, Unknown };

struct CertificateRecord {
    std::string serverName;
    int port = 0;
    CertificateStatus status = CertificateStatus::Unknown;
    std::string statusString;
    std::time_t lastChecked = 0;
};

enum class WebSiteStatus { Success, Error, Unknown };

struct WebSiteRecord {
    std::string key, name, url;
    WebSiteStatus status = WebSiteStatus::Unknown;
    std::string statusString;
    std::time_t lastChecked = 0;
    int responseTime = 0;  // milliseconds
    int responseCode = 0;
};

}  // namespace Core

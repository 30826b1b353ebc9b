// The adapted system fields: JSON documents about the logged-in sessions, a pending reboot and
// the active network adapters, each tagged with its section, and a digest of them that every
// full registration carries. The list is rebuilt at most once per interval.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "collectors/data.h"
#include "platform/package_manager.h"
#include "platform/util_factory.h"

namespace Core {

struct SystemField {
    int section = 0;  // 1 logged-in session, 2 pending reboot, 3 network adapter
    std::string json;
};

class SystemFields {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // The data source must outlive the instance. The clock ages the cache (monotonic).
    SystemFields(Util::IUtilFactory& factory, Data::IDataSource& source, std::chrono::seconds interval,
                 Clock clock = std::chrono::steady_clock::now);
    virtual ~SystemFields();
    SystemFields(const SystemFields&) = delete;
    SystemFields& operator=(const SystemFields&) = delete;

    // A copy of the current list; built at the first call and then at most once per interval.
    std::vector<SystemField> GetFields();
    // SHA-256 of "<section name>, <json>" for each field joined with ", ", upper-case hex pairs
    // joined with "-".
    std::string GetHash();

    void GetLoggedInSessions(std::vector<SystemField>& fields);
    void GetRebootType(std::vector<SystemField>& fields);
    void GetNetworkAdapters(std::vector<SystemField>& fields);

private:
    std::unique_ptr<Util::IPackageManager> packageManager_;
    Data::INetworkCollector* networkCollector_;
    Data::IOsCollector* osCollector_;
    Data::ISystemCollector* systemCollector_;
    std::chrono::seconds interval_;
    Clock clock_;
    bool built_ = false;
    std::chrono::steady_clock::time_point lastBuild_;
    std::vector<SystemField> fields_;
    std::mutex mutex_;
};

// Section names of the system fields, 1 to 3; anything else an empty text.
std::string system_field_name(int section);
// The hash of a list of fields, as GetHash computes it.
std::string system_fields_hash(const std::vector<SystemField>& fields);

}  // namespace Core

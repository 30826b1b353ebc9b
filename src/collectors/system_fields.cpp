#include "collectors/system_fields.h"

#include <jansson.h>

#include <optional>

#include "platform/codecs.h"
#include "platform/strings.h"

namespace Core {

namespace {

struct JsonDeleter {
    void operator()(json_t* value) const { json_decref(value); }
};
using Json = std::unique_ptr<json_t, JsonDeleter>;

// A text that is not valid UTF-8 leaves its member out.
void set_string(json_t* object, const char* key, const std::string& text)
{
    if (json_t* value = json_stringn(text.data(), text.size()))
        json_object_set_new(object, key, value);
}

void set_time(json_t* object, const char* key, const std::optional<std::chrono::system_clock::time_point>& time)
{
    if (time)
        set_string(object, key, Util::FormatTime(*time, "%FT%T%z"));
    else
        json_object_set_new(object, key, json_null());
}

void append_string(json_t* array, const std::string& text)
{
    if (json_t* value = json_stringn(text.data(), text.size()))
        json_array_append_new(array, value);
}

std::string dump(const Json& document)
{
    char* text = json_dumps(document.get(), 0);
    if (!text)
        return "{}";
    std::string result(text);
    free(text);
    return result;
}

}  // namespace

SystemFields::SystemFields(Util::IUtilFactory& factory, Data::IDataSource& source, std::chrono::seconds interval,
                           Clock clock)
    : packageManager_(factory.CreatePackageManager()),
      networkCollector_(source.GetNetworkCollector()),
      osCollector_(source.GetOsCollector()),
      systemCollector_(source.GetSystemCollector()),
      interval_(interval),
      clock_(std::move(clock))
{
}

SystemFields::~SystemFields() = default;

std::vector<SystemField> SystemFields::GetFields()
{
    std::lock_guard lock(mutex_);
    if (built_ && clock_() < lastBuild_ + interval_)
        return fields_;
    std::vector<SystemField> fields;
    GetLoggedInSessions(fields);
    GetRebootType(fields);
    GetNetworkAdapters(fields);
    fields_ = std::move(fields);
    lastBuild_ = clock_();
    built_ = true;
    return fields_;
}

std::string SystemFields::GetHash()
{
    return system_fields_hash(GetFields());
}

void SystemFields::GetLoggedInSessions(std::vector<SystemField>& fields)
{
    if (!osCollector_)
        return;
    const std::optional<std::vector<Data::SessionData>> sessions = osCollector_->GetLoggedInUsers();
    if (!sessions)
        return;
    std::string domain;
    if (systemCollector_) {
        if (const std::optional<Data::SystemData> system = systemCollector_->GetSystemData())
            domain = system->domain;
    }
    for (const Data::SessionData& session : *sessions) {
        const Json document(json_object());
        set_string(document.get(), "UserName", session.userName);
        set_string(document.get(), "Domain", domain);
        set_string(document.get(), "DisplayName", session.displayName);
        set_string(document.get(), "SessionName", session.sessionName);
        set_time(document.get(), "LastInputTime", session.lastInputTime);
        set_time(document.get(), "LogonTime", session.logonTime);
        json_object_set_new(document.get(), "SessionId", json_integer(session.sessionId));
        fields.push_back({1, dump(document)});
    }
}

void SystemFields::GetRebootType(std::vector<SystemField>& fields)
{
    // Without a package manager, or when it cannot tell, no reboot is pending.
    const bool required = packageManager_ && packageManager_->IsRebootRequired().value_or(false);
    const Json document(json_object());
    json_object_set_new(document.get(), "RebootType", json_integer(required ? 1 : 0));
    fields.push_back({2, dump(document)});
}

void SystemFields::GetNetworkAdapters(std::vector<SystemField>& fields)
{
    if (!networkCollector_)
        return;
    const std::optional<std::vector<Data::NetworkInterfaceData>> interfaces = networkCollector_->GetAdapterList();
    if (!interfaces)
        return;
    for (const Data::NetworkInterfaceData& adapter : *interfaces) {
        if (!adapter.isUp)
            continue;
        const Json document(json_object());
        set_string(document.get(), "Name", adapter.name);
        if (const std::optional<std::string> mac = networkCollector_->GetMacAddress(adapter.name))
            set_string(document.get(), "PhysicalAddress", *mac);
        json_object_set_new(document.get(), "DhcpEnabled", json_boolean(adapter.dhcpEnabled));
        json_t* gateways = json_array();
        if (!adapter.gateway.empty())
            append_string(gateways, adapter.gateway);
        json_object_set_new(document.get(), "Gateways", gateways);
        json_t* dns = json_array();
        if (!adapter.primaryDns.empty()) {
            append_string(dns, adapter.primaryDns);
            if (!adapter.secondaryDns.empty())
                append_string(dns, adapter.secondaryDns);
        }
        json_object_set_new(document.get(), "DnsServers", dns);
        json_t* addresses = json_array();
        for (const Data::InterfaceAddressData& address : adapter.addresses) {
            json_t* entry = json_object();
            set_string(entry, "Address", address.address);
            set_string(entry, "SubnetMask", address.netmask);
            json_object_set_new(entry, "Ip6", json_boolean(address.isIpv6));
            json_array_append_new(addresses, entry);
        }
        json_object_set_new(document.get(), "IpAddresses", addresses);
        fields.push_back({3, dump(document)});
    }
}

std::string system_field_name(int section)
{
    switch (section) {
    case 1:
        return "Logged in users";
    case 2:
        return "Pending OS reboot";
    case 3:
        return "Network interfaces";
    default:
        return "";
    }
}

std::string system_fields_hash(const std::vector<SystemField>& fields)
{
    std::string text;
    for (const SystemField& field : fields) {
        if (!text.empty())
            text += ", ";
        text += system_field_name(field.section) + ", " + field.json;
    }
    const std::string digest = Util::Sha256Hex(text);
    std::string hash;
    for (std::size_t i = 0; i + 1 < digest.size(); i += 2) {
        if (!hash.empty())
            hash += '-';
        hash += Util::ToUpper(digest.substr(i, 2));
    }
    return hash;
}

}  // namespace Core

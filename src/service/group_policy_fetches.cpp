#include "service/group_policy_fetches.h"

#include <memory>

#include "service/connection.h"
#include "service/server_features_query.h"

namespace {

std::string Bytes(const xsd__base64Binary* binary)
{
    if (!binary || !binary->__ptr || binary->__size <= 0)
        return {};
    return std::string(reinterpret_cast<const char*>(binary->__ptr), static_cast<std::size_t>(binary->__size));
}

std::optional<std::string> Serial(const std::string* serial)
{
    return serial ? std::optional<std::string>(*serial) : std::nullopt;
}

std::optional<GroupPolicyReply> BytesReply(const ns1__GroupPolicyAgentResponse* response)
{
    if (!response)
        return std::nullopt;
    GroupPolicyReply reply;
    reply.forcePolicyClean = response->ForcePolicyClean;
    reply.serialNumber = Serial(response->SerialNumber);
    reply.policyBytes = Bytes(response->PolicyProtoBytes);
    return reply;
}

}  // namespace

GroupPolicyFetches ServiceGroupPolicyFetches()
{
    GroupPolicyFetches fetches;
    fetches.serverFeatures = [](const std::string& identifier) {
        const std::unique_ptr<Connection> connection = std::make_unique<Connection>();
        return connection->getServerSupportedFeatures(identifier);
    };
    fetches.profiles = [](const std::string& identifier, const std::string& serial,
                          std::string& error) -> std::optional<GroupPolicyReply> {
        Connection connection;
        const ns1__GroupPolicyProfilesAdaptedValue* value =
            connection.getGroupPolicyProfilesAdaptedForComputer(identifier, serial);
        error = connection.lastError;
        if (!value)
            return std::nullopt;
        GroupPolicyReply reply;
        reply.forcePolicyClean = value->ForcePolicyClean;
        reply.serialNumber = Serial(value->SerialNumber);
        if (value->ProfilesData) {
            for (const ns1__ProfilesDataItem* item : value->ProfilesData->ProfilesDataItem) {
                if (item && item->Value)
                    reply.profiles.emplace_back(item->Key, Bytes(item->Value));
            }
        }
        return reply;
    };
    fetches.bytesByIdentifier = [](const std::string& identifier, const std::string& serial, std::string& error) {
        Connection connection;
        const auto reply = BytesReply(connection.getGroupPolicyBytesByIdentifier(identifier, serial));
        error = connection.lastError;
        return reply;
    };
    fetches.bytesByGroupName = [](const std::string& group, const std::string& serial, std::string& error) {
        Connection connection;
        const auto reply = BytesReply(connection.getGroupPolicyBytesByGroupName(group, serial));
        error = connection.lastError;
        return reply;
    };
    return fetches;
}

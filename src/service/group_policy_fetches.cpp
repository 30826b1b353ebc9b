#include "service/group_policy_fetches.h"

#include <memory>

#include "service/connection.h"
#include "service/server_features_query.h"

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
        std::optional<GroupPolicyReply> reply = connection.getGroupPolicyProfilesAdaptedForComputer(identifier, serial);
        error = connection.lastError;
        return reply;
    };
    fetches.bytesByIdentifier = [](const std::string& identifier, const std::string& serial, std::string& error) {
        Connection connection;
        std::optional<GroupPolicyReply> reply = connection.getGroupPolicyBytesByIdentifier(identifier, serial);
        error = connection.lastError;
        return reply;
    };
    fetches.bytesByGroupName = [](const std::string& group, const std::string& serial, std::string& error) {
        Connection connection;
        std::optional<GroupPolicyReply> reply = connection.getGroupPolicyBytesByGroupName(group, serial);
        error = connection.lastError;
        return reply;
    };
    return fetches;
}

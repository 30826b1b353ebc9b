#include "service/server_features_query.h"

#include "service/connection.h"

ServerSupportedFeatures QueryServerSupportedFeatures(const std::unique_ptr<Connection>& connection,
                                                     const std::string& computerIdentifier)
{
    return QueryServerSupportedFeatures(
        [&connection](const std::string& identifier) { return connection->getServerSupportedFeatures(identifier); },
        computerIdentifier);
}

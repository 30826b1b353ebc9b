#include "config/server_features.h"

#include <stdexcept>

ServerSupportedFeatures ParseServerSupportedFeatures(const std::string& text)
{
    ServerSupportedFeatures features{};
    for (std::size_t i = 0; i < features.size() && i < text.size(); ++i)
        features[i] = text[i] == '1';
    return features;
}

ServerSupportedFeatures QueryServerSupportedFeatures(const ServerFeaturesRequest& request,
                                                     const std::string& computerIdentifier)
{
    const std::optional<std::string> text = request(computerIdentifier);
    if (!text || text->empty())
        throw std::runtime_error("Couldn't connect to the server");
    return ParseServerSupportedFeatures(*text);
}

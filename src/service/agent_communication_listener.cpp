#include "service/agent_communication_listener.h"

#include <syslog.h>

#include <chrono>
#include <exception>

#include "platform/log.h"
#include "service/call_support.h"
#include "service/connection.h"

using Core::Borrow;

std::optional<Core::AgentCommunicationReply> Connection::getAgentCommunicationData(const std::string& computerIdentifier)
{
    _ns1__GetAgentCommunicationData request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    _ns1__GetAgentCommunicationDataResponse response;
    const int status =
        fetch("GetAgentCommunicationData", [&] { return client->proxy.GetAgentCommunicationData(&request, response); });
    if (status == SOAP_NO_METHOD)
        throw Types::EndpointNotFoundException();
    if (!succeeded(status))
        return std::nullopt;
    const ns1__AgentCommunicationData* data = response.GetAgentCommunicationDataResult;
    if (!data)
        return std::nullopt;
    Core::AgentCommunicationReply reply;
    if (data->Url)
        reply.url = *data->Url;
    if (data->Jwt)
        reply.jwt = *data->Jwt;
    reply.ttl = data->Ttl;
    return reply;
}

namespace Core {

namespace {

constexpr int kDefaultDelayMinutes = 60;

std::optional<AgentCommunicationReply> AskThroughConnection(const std::string& computerIdentifier)
{
    const auto connection = std::make_unique<Connection>();
    return connection->getAgentCommunicationData(computerIdentifier);
}

}  // namespace

AgentCommunicationListener::AgentCommunicationListener(Util::IUtilFactory& factory,
                                                       const std::string& computerIdentifier)
    : AgentCommunicationListener(factory, computerIdentifier, AskThroughConnection)
{
}

AgentCommunicationListener::AgentCommunicationListener(Util::IUtilFactory& factory,
                                                       const std::string& computerIdentifier,
                                                       AgentCommunicationQuery query)
    : computerIdentifier(computerIdentifier), timer(factory.CreateNamedTimer("endpoint-check")), query(std::move(query))
{
}

AgentCommunicationListener::~AgentCommunicationListener()
{
    Stop();
}

void AgentCommunicationListener::Stop()
{
    resolved = false;
    if (timer)
        timer->Stop();
}

void AgentCommunicationListener::Reload(bool force) noexcept
{
    if (resolved && !force)
        return;
    int delayMinutes = kDefaultDelayMinutes;
    try {
        const std::optional<AgentCommunicationReply> reply = query(computerIdentifier);
        if (reply && reply->url) {
            Connection::setAgentCommunicationEndpoint(AgentCommunicationEndpoint{reply->url, reply->jwt});
            resolved = true;
            if (reply->ttl >= 1)
                delayMinutes = reply->ttl;
        } else {
            Log::Debug("Custom URL is supported, but not available");
        }
    } catch (const Types::EndpointNotFoundException&) {
        try {
            if (Log::Debugging())
                syslog(LOG_WARNING, "Custom URL is not supported");
            resolved = false;
            Connection::setAgentCommunicationEndpoint(AgentCommunicationEndpoint{});
        } catch (const std::exception&) {
        }
        return;
    } catch (const std::exception&) {
        try {
            if (Log::Debugging())
                syslog(LOG_WARNING, "Failed to update custom URL");
        } catch (const std::exception&) {
        }
    }
    if (timer) {
        timer->StartOnce(std::chrono::minutes(delayMinutes), [this] { Reload(true); });
    }
}

}  // namespace Core

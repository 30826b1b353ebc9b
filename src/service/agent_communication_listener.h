// Custom endpoint discovery: asks the service for the endpoint it wants this agent to use,
// records it for every later Connection, and asks again when its time has run out.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/timer.h"
#include "platform/util_factory.h"
#include "service/server_replies.h"

namespace Core {

// One GetAgentCommunicationData exchange for a computer identifier: the reply's result, or
// none after a failed call or a reply without one. Throws Types::EndpointNotFoundException
// when the service does not offer the operation.
using AgentCommunicationQuery = std::function<std::optional<AgentCommunicationReply>(const std::string&)>;

class AgentCommunicationListener {
public:
    // Asks through a new Connection each time. Makes no exchange and arms nothing yet.
    AgentCommunicationListener(Util::IUtilFactory& factory, const std::string& computerIdentifier);
    AgentCommunicationListener(Util::IUtilFactory& factory, const std::string& computerIdentifier,
                               AgentCommunicationQuery query);
    virtual ~AgentCommunicationListener();
    AgentCommunicationListener(const AgentCommunicationListener&) = delete;
    AgentCommunicationListener& operator=(const AgentCommunicationListener&) = delete;

    // Asks the service, unless an endpoint is known and force is false; lets nothing out.
    void Reload(bool force) noexcept;
    // Forgets that an endpoint is known and stops the timer (waits for a running Reload).
    void Stop();

    bool IsResolved() const { return resolved; }

private:
    std::atomic<bool> resolved{false};
    std::string computerIdentifier;
    std::unique_ptr<Util::ITimer> timer;
    AgentCommunicationQuery query;
};

}  // namespace Core

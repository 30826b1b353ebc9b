// Policy and notification calls.
#include "service/call_support.h"
#include "service/connection.h"

#include "platform/strings.h"

using Core::Borrow;

namespace {

std::string PolicyBytes(const xsd__base64Binary* binary)
{
    if (!binary || !binary->__ptr || binary->__size <= 0)
        return {};
    return std::string(reinterpret_cast<const char*>(binary->__ptr), static_cast<std::size_t>(binary->__size));
}

std::optional<std::string> PolicySerial(const std::string* serial)
{
    return serial ? std::optional<std::string>(*serial) : std::nullopt;
}

std::optional<GroupPolicyReply> BytesReply(const ns1__GroupPolicyAgentResponse* response)
{
    if (!response)
        return std::nullopt;
    GroupPolicyReply reply;
    reply.forcePolicyClean = response->ForcePolicyClean;
    reply.serialNumber = PolicySerial(response->SerialNumber);
    reply.policyBytes = PolicyBytes(response->PolicyProtoBytes);
    return reply;
}

std::optional<GroupPolicyReply> ProfilesReply(const ns1__GroupPolicyProfilesAdaptedValue* value)
{
    if (!value)
        return std::nullopt;
    GroupPolicyReply reply;
    reply.forcePolicyClean = value->ForcePolicyClean;
    reply.serialNumber = PolicySerial(value->SerialNumber);
    if (value->ProfilesData) {
        for (const ns1__ProfilesDataItem* item : value->ProfilesData->ProfilesDataItem) {
            if (item && item->Value)
                reply.profiles.emplace_back(item->Key, PolicyBytes(item->Value));
        }
    }
    return reply;
}

ns1__NotificationPriority ServicePriority(NotificationPriority priority)
{
    switch (priority) {
    case NotificationPriority::Low:
        return ns1__NotificationPriority__LOW;
    case NotificationPriority::Elevated:
        return ns1__NotificationPriority__ELAVATED;
    case NotificationPriority::Critical:
        return ns1__NotificationPriority__CRITICAL;
    default:
        return ns1__NotificationPriority__NORMAL;
    }
}

}  // namespace

std::optional<GroupPolicyReply> Connection::getGroupPolicyBytesByIdentifier(const std::string& computerIdentifier,
                                                                            const std::string& serialNumber)
{
    _ns1__GetGroupPolicyBytesByIdentifier request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    request.serialNumber = Borrow(serialNumber);
    _ns1__GetGroupPolicyBytesByIdentifierResponse response;
    if (!succeeded(fetch("GetGroupPolicyBytesByIdentifier",
                         [&] { return client->proxy.GetGroupPolicyBytesByIdentifier(&request, response); })))
        return std::nullopt;
    return BytesReply(response.GetGroupPolicyBytesByIdentifierResult);
}

std::optional<GroupPolicyReply> Connection::getGroupPolicyBytesByGroupName(const std::string& groupName,
                                                                           const std::string& serialNumber)
{
    _ns1__GetGroupPolicyBytesByGroupName request;
    sign(request);
    // The group name comes from config.xml as it was typed.
    const std::string group = Util::SanitizeUtf8(groupName);
    request.groupName = Borrow(group);
    request.serialNumber = Borrow(serialNumber);
    _ns1__GetGroupPolicyBytesByGroupNameResponse response;
    if (!succeeded(fetch("GetGroupPolicyBytesByGroupName",
                         [&] { return client->proxy.GetGroupPolicyBytesByGroupName(&request, response); })))
        return std::nullopt;
    return BytesReply(response.GetGroupPolicyBytesByGroupNameResult);
}

std::optional<GroupPolicyReply> Connection::getGroupPolicyProfilesAdaptedForComputer(
    const std::string& computerIdentifier, const std::string& serialNumber)
{
    _ns1__GetGroupPolicyProfilesAdaptedForComputer request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    request.serialNumber = Borrow(serialNumber);
    _ns1__GetGroupPolicyProfilesAdaptedForComputerResponse response;
    if (!succeeded(fetch("GetGroupPolicyProfilesAdaptedForComputer",
                         [&] { return client->proxy.GetGroupPolicyProfilesAdaptedForComputer(&request, response); })))
        return std::nullopt;
    return ProfilesReply(response.GetGroupPolicyProfilesAdaptedForComputerResult);
}

Core::CurrentNotifications Connection::getCurrentNotificationsForComputer(const std::string& computerIdentifier)
{
    _ns1__GetCurrentNotificationsForComputer request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    _ns1__GetCurrentNotificationsForComputerResponse response;
    if (!succeeded(fetch("GetCurrentNotificationsForComputer",
                         [&] { return client->proxy.GetCurrentNotificationsForComputer(&request, response); })))
        return {};
    // A reply without the list says the same as an empty list.
    if (!response.GetCurrentNotificationsForComputerResult)
        return {};
    Core::CurrentNotifications current;
    for (const ns1__Notification* record : response.GetCurrentNotificationsForComputerResult->Notification) {
        if (record && record->Identifier)
            current.emplace_back(*record->Identifier);
        else
            current.emplace_back();
    }
    return current;
}

bool Connection::sendNotification(const Core::NotificationRecord& notification)
{
    ns1__Notification record;
    record.Identifier = Borrow(notification.identifier);
    record.Priority = ServicePriority(notification.priority);
    record.DateTime = notification.dateTime;
    record.ComputerIdentifier = Borrow(notification.computerIdentifier);
    record.NotificationParametersString = Borrow(notification.parameters);
    const std::size_t count = notification.lines.size();
    std::vector<ns1__ArrayOfString> parameterLists(count);
    std::vector<ns1__NotificationMessage> messages(count);
    ns1__ArrayOfNotificationMessage lines;
    for (std::size_t i = 0; i < count; ++i) {
        const Core::NotificationLine& line = notification.lines[i];
        parameterLists[i].string = line.parameters;
        ns1__NotificationMessage& message = messages[i];
        message.MessageType =
            line.messageType == Core::MessageType::Message ? ns1__MessageType__Message : ns1__MessageType__Title;
        message.NotificationTemplate = static_cast<ns1__NotificationTemplate>(line.templateCode);
        message.ControlValue = line.controlValue;
        message.Parameters = &parameterLists[i];
        message.NewLine = line.newLine;
        lines.NotificationMessage.push_back(&message);
    }
    if (count != 0)
        record.NotificationMessages = &lines;
    _ns1__SendNotification request;
    sign(request);
    request.notification = &record;
    _ns1__SendNotificationResponse response;
    // Only the exchange counts; the reply's own result is not looked at.
    return succeeded(deliver("notification " + notification.identifier,
                             [&] { return client->proxy.SendNotification(&request, response); }));
}

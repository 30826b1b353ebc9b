// Policy and notification calls.
#include "service/call_support.h"
#include "service/connection.h"

#include "platform/strings.h"

using Core::Borrow;

ns1__GroupPolicyAgentResponse* Connection::getGroupPolicyBytesByIdentifier(const std::string& computerIdentifier,
                                                                           const std::string& serialNumber)
{
    _ns1__GetGroupPolicyBytesByIdentifier request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    request.serialNumber = Borrow(serialNumber);
    _ns1__GetGroupPolicyBytesByIdentifierResponse response;
    if (!succeeded(exchange([&] { return proxy.GetGroupPolicyBytesByIdentifier(&request, response); })))
        return nullptr;
    return response.GetGroupPolicyBytesByIdentifierResult;
}

ns1__GroupPolicyAgentResponse* Connection::getGroupPolicyBytesByGroupName(const std::string& groupName,
                                                                          const std::string& serialNumber)
{
    _ns1__GetGroupPolicyBytesByGroupName request;
    sign(request);
    // The group name comes from config.xml as it was typed.
    const std::string group = Util::SanitizeUtf8(groupName);
    request.groupName = Borrow(group);
    request.serialNumber = Borrow(serialNumber);
    _ns1__GetGroupPolicyBytesByGroupNameResponse response;
    if (!succeeded(exchange([&] { return proxy.GetGroupPolicyBytesByGroupName(&request, response); })))
        return nullptr;
    return response.GetGroupPolicyBytesByGroupNameResult;
}

ns1__GroupPolicyProfilesAdaptedValue* Connection::getGroupPolicyProfilesAdaptedForComputer(
    const std::string& computerIdentifier, const std::string& serialNumber)
{
    _ns1__GetGroupPolicyProfilesAdaptedForComputer request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    request.serialNumber = Borrow(serialNumber);
    _ns1__GetGroupPolicyProfilesAdaptedForComputerResponse response;
    if (!succeeded(exchange([&] { return proxy.GetGroupPolicyProfilesAdaptedForComputer(&request, response); })))
        return nullptr;
    return response.GetGroupPolicyProfilesAdaptedForComputerResult;
}

std::vector<ns1__Notification*> Connection::getCurrentNotificationsForComputer(const std::string& computerIdentifier)
{
    _ns1__GetCurrentNotificationsForComputer request;
    sign(request);
    request.computerIdentifier = Borrow(computerIdentifier);
    _ns1__GetCurrentNotificationsForComputerResponse response;
    if (!succeeded(exchange([&] { return proxy.GetCurrentNotificationsForComputer(&request, response); })))
        return {};
    // A reply without the list says the same as an empty list.
    if (!response.GetCurrentNotificationsForComputerResult)
        return {};
    return response.GetCurrentNotificationsForComputerResult->Notification;
}

bool Connection::sendNotification(ns1__Notification* notification)
{
    _ns1__SendNotification request;
    sign(request);
    request.notification = notification;
    _ns1__SendNotificationResponse response;
    // Only the exchange counts; the reply's own result is not looked at.
    return succeeded(exchange([&] { return proxy.SendNotification(&request, response); }));
}

#include "actions/ad_hoc_commands.h"

#include <syslog.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/log.h"
#include "platform/stop_line.h"
#include "platform/strings.h"
#include "service/connection.h"

namespace Actions {

namespace {

// An announced execution until its run takes it over; forgotten when it never does.
struct Announcement {
    std::shared_ptr<AutomationAdHoc> adHoc;
    std::uint64_t serial = 0;
    bool taken = false;
    ~Announcement()
    {
        if (!taken)
            adHoc->Withdraw(serial);
    }
};

void fetch_and_run(Announcement& announcement, const std::vector<std::string>& items)
{
    AutomationAdHoc& adHoc = *announcement.adHoc;
    const Environment& env = adHoc.environment();
    const std::unique_ptr<Connection> connection = env.connect ? env.connect() : nullptr;
    if (!connection)
        return;
    const std::string identifier = env.computerIdentifier ? env.computerIdentifier() : std::string();
    const std::optional<Core::AdHocScriptData> data =
        connection->getAutomationAdHocScriptData(identifier, items[1], items[0], items[2]);
    if (!data && connection->stopped()) {
        Util::StopLine::Name("%s not run: the stop cut the fetch of its script",
                             AdHocRunLabel(items[1], items[2]).c_str());
        return;
    }
    if (!data || !data->name || !data->uuid || !data->contents)
        return;
    std::vector<AutomationAdHoc::ScriptVariable> variables;
    for (const Core::ScriptVariableDefinition& definition : data->variables)
        variables.push_back(AutomationAdHoc::ScriptVariable::From(definition));
    announcement.taken = true;
    adHoc.ExecuteAdHocScript(items[0], items[2], items[3], *data->name, *data->uuid, *data->contents,
                             data->maximumOutputInBytes, variables, announcement.serial);
}

}  // namespace

std::string AdHocRunLabel(const std::string& scriptUuid, const std::string& executionId)
{
    return "automation ad-hoc execution (uuid=" + Util::SanitizeUtf8(scriptUuid) +
        ", executionId=" + Util::SanitizeUtf8(executionId) + ")";
}

std::optional<std::string> AdHocRunLabel(const std::string& arguments)
{
    const std::vector<std::string> items = Util::ParseLengthPrefixedList(arguments);
    if (items.size() < 3)
        return std::nullopt;
    return AdHocRunLabel(items[1], items[2]);
}

PreparedRun prepare_ad_hoc_script(const std::shared_ptr<AutomationAdHoc>& adHoc, const std::string& arguments)
{
    if (!adHoc)
        return {};
    std::vector<std::string> items = Util::ParseLengthPrefixedList(arguments);
    if (items.size() <= 4)
        return {};
    Log::Debug("Execute automation ad-hoc script decoded arguments:");
    Log::Debug("==> account_id: %s", items[0].c_str());
    Log::Debug("==> uuid: %s", items[1].c_str());
    Log::Debug("==> execution_id: %s", items[2].c_str());
    Log::Debug("==> start_time (ticks): %s", items[3].c_str());
    // A number clamped to 32 bits would be another account's.
    if (!Util::LeadingInt32(items[0])) {
        syslog(LOG_ERR, "Execute automation ad-hoc script error - account id %s does not fit 32 bits", items[0].c_str());
        return {};
    }
    const std::uint64_t serial = adHoc->Announce(items[0], items[2], items[1], items[3]);
    if (serial == 0)
        return {};
    auto announcement = std::make_shared<Announcement>();
    announcement->adHoc = adHoc;
    announcement->serial = serial;
    PreparedRun prepared;
    prepared.body = [announcement, items = std::move(items)] {
        fetch_and_run(*announcement, items);
        // No script came: the execution is forgotten now, not only once the body goes.
        if (!announcement->taken) {
            announcement->taken = true;
            announcement->adHoc->Withdraw(announcement->serial);
        }
    };
    prepared.refuse = [adHoc, serial](RunRefusal why) { adHoc->Refuse(serial, why); };
    return prepared;
}

void execute_ad_hoc_script_thread(const std::shared_ptr<AutomationAdHoc>& adHoc, const std::string& arguments)
{
    if (const std::function<void()> body = prepare_ad_hoc_script(adHoc, arguments).body)
        body();
}

std::function<void()> prepare_ad_hoc_stop(const std::shared_ptr<AutomationAdHoc>& adHoc, const std::string& arguments)
{
    if (!adHoc)
        return {};
    const std::uint64_t announced = adHoc->LastAnnounced();
    return [adHoc, arguments, announced] { stop_ad_hoc_execution_thread(adHoc, arguments, announced); };
}

void stop_ad_hoc_execution_thread(const std::shared_ptr<AutomationAdHoc>& adHoc, const std::string& arguments,
                                  std::uint64_t announcedUpTo)
{
    if (!adHoc)
        return;
    const std::vector<std::string> items = Util::ParseLengthPrefixedList(arguments);
    if (items.empty())
        return;
    try {
        Log::Debug("Stop automation ad-hoc script decoded arguments:");
        Log::Debug("==> uuid: %s", items.at(0).c_str());
        Log::Debug("==> end_time: %s", items.at(1).c_str());
        adHoc->StopAdHocExecution(items.at(0), items.at(1), announcedUpTo);
    } catch (const std::out_of_range& error) {
        syslog(LOG_ERR, "Stop automation ad-hoc script error - Arguments Out of Range error: %s", error.what());
    }
}

void send_ad_hoc_execution_result_thread(const std::shared_ptr<AutomationAdHoc>& adHoc, const std::string& arguments)
{
    if (!adHoc)
        return;
    const std::vector<std::string> items = Util::ParseLengthPrefixedList(arguments);
    if (items.empty())
        return;
    try {
        adHoc->SendResult(items.at(0), items.at(1));
    } catch (const std::out_of_range& error) {
        syslog(LOG_ERR, "Get automation ad-hoc execution result error - Arguments Out of Range error: %s", error.what());
    }
}

void send_ad_hoc_executions_thread(const std::shared_ptr<AutomationAdHoc>& adHoc, const std::string& arguments)
{
    if (adHoc)
        adHoc->SendExecutions(arguments);
}

}  // namespace Actions

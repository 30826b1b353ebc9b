#include "actions/wake_and_assets.h"

#include <arpa/inet.h>
#include <syslog.h>

#include <memory>
#include <mutex>

#include "actions/wake_on_lan.h"
#include "platform/strings.h"
#include "service/connection.h"

namespace Actions {
namespace {

constexpr int kWakeOnLanPort = 9;
// The shortest text without separators that the five separators fit into.
constexpr std::size_t kMinBareAddress = 10;

std::mutex asset_mutex;

}  // namespace

int SendMagicPacket(const std::string& hardwareAddress, const std::string& broadcast)
{
    return send_wol_magic_packet(hardwareAddress.c_str(), kWakeOnLanPort, inet_addr(broadcast.c_str()));
}

void send_wake_on_lan_packets(std::string& hardwareAddress, const std::vector<std::string>& broadcasts,
                              const MagicPacketSender& sender)
{
    for (const std::string& broadcast : broadcasts) {
        if (broadcast.empty())
            continue;
        // Twelve digits take their separators; a shorter text without any cannot, and is
        // refused below like any other address that does not parse.
        if (hardwareAddress.find(':') == std::string::npos && hardwareAddress.size() >= kMinBareAddress) {
            for (const std::size_t position : {2, 5, 8, 11, 14})
                hardwareAddress.insert(position, 1, ':');
        }
        if (sender(hardwareAddress, broadcast) < 0)
            syslog(LOG_ERR, "Error sending magic to %s", broadcast.c_str());
    }
}

void send_wake_on_lan(const std::string* text, const std::vector<std::string>& broadcasts,
                      const MagicPacketSender& sender)
{
    if (!text || text->empty())
        return;
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t comma; (comma = text->find(',', start)) != std::string::npos; start = comma + 1) {
        if (comma > start)
            pieces.push_back(text->substr(start, comma - start));
    }
    pieces.push_back(text->substr(start));
    for (std::string& piece : pieces)
        send_wake_on_lan_packets(piece, broadcasts, sender);
}

void get_assets_thread(const Environment& environment, const AssetRowsSource& source)
{
    syslog(LOG_DEBUG, "Gathering assets...");
    const std::lock_guard lock(asset_mutex);
    const std::optional<std::vector<AssetRow>> rows = source ? source() : std::nullopt;
    if (!rows) {
        syslog(LOG_ERR, "Failed to get asset items: No reporting");
        return;
    }
    if (rows->empty()) {
        syslog(LOG_ERR, "Failed to get asset items");
        return;
    }
    std::vector<Core::AssetItem> copies;
    for (const AssetRow& row : *rows)
        copies.push_back(
            {Util::SanitizeUtf8(row.category), Util::SanitizeUtf8(row.name), Util::SanitizeUtf8(row.value)});
    const std::unique_ptr<Connection> connection = environment.connect ? environment.connect() : nullptr;
    if (!connection || !connection->setAssets(environment.computerIdentifier(), copies))
        syslog(LOG_WARNING, "Failed to report statistics.");
}

}  // namespace Actions

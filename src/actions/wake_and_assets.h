// Wake-on-LAN over every known broadcast address, and the asset inventory sent to the service.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "actions/actions_environment.h"

namespace Actions {

// Sends the magic packet for a hardware address to a broadcast address (dotted IPv4); negative
// when it could not.
using MagicPacketSender = std::function<int(const std::string& hardwareAddress, const std::string& broadcast)>;

// The real sender: UDP port 9.
int SendMagicPacket(const std::string& hardwareAddress, const std::string& broadcast);

// SEND_WAKEONLAN: hardware addresses separated by ",", each as aa:bb:cc:dd:ee:ff or twelve hex
// digits. Throws std::out_of_range for an address without ":" shorter than 10 characters.
void send_wake_on_lan(const std::string* text, const std::vector<std::string>& broadcasts,
                      const MagicPacketSender& sender = SendMagicPacket);
// One hardware address to every broadcast address; separators are put into a plain digit text.
void send_wake_on_lan_packets(std::string& hardwareAddress, const std::vector<std::string>& broadcasts,
                              const MagicPacketSender& sender = SendMagicPacket);

struct AssetRow {
    std::string category;
    std::string name;
    std::string value;
};
// The rows of the assets view; none when there is no reporting object.
using AssetRowsSource = std::function<std::optional<std::vector<AssetRow>>()>;

// GET_ASSETS: one at a time.
void get_assets_thread(const Environment& environment, const AssetRowsSource& rows);

}  // namespace Actions

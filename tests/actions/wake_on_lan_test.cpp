// Wake-on-LAN: how the address list is split and written, with a recording sender, and the real
// datagrams on the broadcast addresses of two interfaces in a private network namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "actions/wake_and_assets.h"
#include "actions/wake_on_lan.h"
#include "support/log_capture.h"
#include "support/sandbox.h"

namespace Actions {
namespace {

struct Sent {
    std::vector<std::string> packets;  // "<hardware address> -> <broadcast>"
    MagicPacketSender Sender()
    {
        return [this](const std::string& hardware, const std::string& broadcast) {
            packets.push_back(hardware + " -> " + broadcast);
            std::uint8_t mac[6];
            return parse_mac_address(hardware.c_str(), mac);
        };
    }
};

TEST(WakeOnLan, EachAddressGoesToEveryBroadcastAddressInOrder)
{
    const std::vector<std::string> broadcasts = {"192.168.1.255", "", "10.0.0.255"};
    struct Case {
        const char* text;
        std::vector<std::string> packets;
        int errorLines;
    } cases[] = {
        {"aabbccddeeff", {"aa:bb:cc:dd:ee:ff -> 192.168.1.255", "aa:bb:cc:dd:ee:ff -> 10.0.0.255"}, 0},
        {"aa:bb:cc:dd:ee:ff,112233445566",
         {"aa:bb:cc:dd:ee:ff -> 192.168.1.255", "aa:bb:cc:dd:ee:ff -> 10.0.0.255",
          "11:22:33:44:55:66 -> 192.168.1.255", "11:22:33:44:55:66 -> 10.0.0.255"}, 0},
        {",,AABBCCDDEEFF", {"AA:BB:CC:DD:EE:FF -> 192.168.1.255", "AA:BB:CC:DD:EE:FF -> 10.0.0.255"}, 0},
        {"aa-bb-cc-dd-ee-ff",
         {"aa:-b:b-:cc:-d:d-ee-ff -> 192.168.1.255", "aa:-b:b-:cc:-d:d-ee-ff -> 10.0.0.255"}, 2},
        // Too short for the separators: refused like any address that does not parse, and the
        // addresses after it still go out.
        {"abc,112233445566", {"abc -> 192.168.1.255", "abc -> 10.0.0.255", "11:22:33:44:55:66 -> 192.168.1.255",
                              "11:22:33:44:55:66 -> 10.0.0.255"}, 2},
        {"aa:bb:cc:dd:ee:ff,", {"aa:bb:cc:dd:ee:ff -> 192.168.1.255", "aa:bb:cc:dd:ee:ff -> 10.0.0.255",
                                " -> 192.168.1.255", " -> 10.0.0.255"}, 2},
        {"", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Support::ClearLog();
        Sent sent;
        const std::string text = c.text;
        send_wake_on_lan(&text, broadcasts, sent.Sender());
        EXPECT_EQ(sent.packets, c.packets);
        int errors = 0;
        for (const Support::LogLine& line : Support::LoggedLines())
            errors += line.priority == LOG_ERR && line.text.rfind("Error sending magic to ", 0) == 0;
        EXPECT_EQ(errors, c.errorLines);
    }

    Sent sent;
    send_wake_on_lan(nullptr, broadcasts, sent.Sender());
    const std::string tooShort = "abc";
    Support::ClearLog();
    send_wake_on_lan(&tooShort, {}, sent.Sender());  // no broadcast address: nothing at all
    EXPECT_TRUE(sent.packets.empty());
    EXPECT_TRUE(Support::LoggedLines().empty());
}

// Runs in a child with a network namespace of its own: two interfaces (port-less bridges), a socket on UDP
// port 9, then the real sender. Returns what arrived, or why it could not run.
std::string ReceiveInNamespace()
{
    if (!Support::PrivateNetwork().empty())
        return "skip: unshare";
    const char* setup =
        "ip link set lo up && ip link add d0 type bridge && ip link add d1 type bridge && "
        "ip addr add 10.9.8.1/24 brd 10.9.8.255 dev d0 && ip addr add 10.7.6.1/24 brd 10.7.6.255 dev d1 && "
        "ip link set d0 up && ip link set d1 up";
    if (std::system(setup) != 0)
        return "skip: ip";
    const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(9);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (receiver < 0 || ::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return "bind failed";
    timeval timeout{2, 0};
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    const std::string text = "aabbccddeeff";
    send_wake_on_lan(&text, {"10.9.8.255", "10.7.6.255"});

    std::uint8_t mac[6];
    parse_mac_address("aa:bb:cc:dd:ee:ff", mac);
    const std::vector<std::uint8_t> expected = wol_magic_packet(mac);
    std::string result;
    unsigned char buffer[512];
    ssize_t got;
    while ((got = ::recv(receiver, buffer, sizeof buffer, 0)) > 0) {
        result += std::to_string(got);
        result += std::vector<std::uint8_t>(buffer, buffer + got) == expected ? " magic;" : " other;";
    }
    return result;
}

TEST(WakeOnLan, OneMagicDatagramPerBroadcastAddress)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace";
    const std::string text = Support::RunInChild([] { return std::string(); }, ReceiveInNamespace).text;
    if (text.rfind("skip:", 0) == 0)
        GTEST_SKIP() << text;
    EXPECT_EQ(text, "102 magic;102 magic;");
}

}  // namespace
}  // namespace Actions

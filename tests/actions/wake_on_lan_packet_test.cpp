// The Wake-on-LAN packet: the address forms, and the datagram on a loopback socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "actions/wake_on_lan.h"
#include "platform/unique_fd.h"

namespace {

TEST(MacAddress, AcceptedAndRefusedForms)
{
    std::uint8_t lower[6] = {};
    std::uint8_t upper[6] = {};
    ASSERT_EQ(parse_mac_address("aa:bb:cc:dd:ee:ff", lower), 0);
    ASSERT_EQ(parse_mac_address("AA:BB:CC:DD:EE:FF", upper), 0);
    EXPECT_EQ(std::memcmp(lower, upper, 6), 0);
    EXPECT_EQ(lower[0], 0xaa);
    EXPECT_EQ(lower[5], 0xff);
    EXPECT_EQ(parse_mac_address("01:02:03:04:05:06 trailing", lower), 0);
    for (const char* refused : {"aabbccddeeff", "aa-bb-cc-dd-ee-ff", "a:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee", "",
                                "aa:bb:cc:dd:ee:fg", "aa:bb:cc:dd:ee:ff:"}) {
        EXPECT_EQ(parse_mac_address(refused, lower), -1) << refused;
    }
    EXPECT_EQ(parse_mac_address(nullptr, lower), -1);
    const std::vector<std::uint8_t> packet = wol_magic_packet(upper);
    ASSERT_EQ(packet.size(), 102u);
    EXPECT_EQ(packet[5], 0xff);
    EXPECT_EQ(packet[6], 0xaa);
    EXPECT_EQ(packet[101], 0xff);
}

TEST(WakeOnLanPeers, MagicPacketArrives)
{
    const Util::UniqueFd receiver(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(receiver.Get(), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(receiver.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(receiver.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = ntohs(address.sin_port);

    ASSERT_EQ(send_wol_magic_packet("01:23:45:67:89:AB", port, htonl(INADDR_LOOPBACK)), 0);
    pollfd ready{receiver.Get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 30000), 1);
    unsigned char packet[256];
    ASSERT_EQ(::recv(receiver.Get(), packet, sizeof packet, 0), 102);
    EXPECT_EQ(packet[0], 0xff);
    EXPECT_EQ(packet[6], 0x01);
    EXPECT_EQ(packet[101], 0xab);
    EXPECT_EQ(send_wol_magic_packet("01-23-45-67-89-AB", port, htonl(INADDR_LOOPBACK)), -1);
}

}  // namespace

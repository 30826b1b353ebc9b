#include "actions/wake_on_lan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "platform/unique_fd.h"

int parse_hex_digits(const char* text, int n, unsigned* value)
{
    unsigned result = 0;
    int used = 0;
    for (; used < n && text[used]; ++used) {
        const char c = text[used];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return 0;
        result = result * 16 + digit;
    }
    *value = result;
    return used;
}

int parse_mac_address(const char* text, std::uint8_t out[6])
{
    if (!text)
        return -1;
    std::uint8_t bytes[6];
    const char* at = text;
    for (int group = 0; group < 6; ++group) {
        unsigned value = 0;
        if (parse_hex_digits(at, 2, &value) != 2)
            return -1;
        bytes[group] = static_cast<std::uint8_t>(value);
        at += 2;
        if (*at == ':')
            ++at;
    }
    // The six groups end exactly at the 17th character.
    if (at - text != 17)
        return -1;
    std::memcpy(out, bytes, sizeof bytes);
    return 0;
}

std::vector<std::uint8_t> wol_magic_packet(const std::uint8_t mac[6])
{
    std::vector<std::uint8_t> packet(6, 0xFF);
    for (int i = 0; i < 16; ++i)
        packet.insert(packet.end(), mac, mac + 6);
    return packet;
}

int send_wol_magic_packet(const char* mac, int port, std::uint32_t address)
{
    std::uint8_t bytes[6];
    if (parse_mac_address(mac, bytes) != 0) {
        std::fprintf(stderr, "\"%s\" is not a valid ether address!\n", mac ? mac : "");
        return -1;
    }
    const Util::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.Get() < 0) {
        std::perror("socket");
        return -1;
    }
    const std::vector<std::uint8_t> packet = wol_magic_packet(bytes);
    const int on = 1;
    if (::setsockopt(socket.Get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0) {
        std::perror("setsockopt");
        return -1;
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(port));
    target.sin_addr.s_addr = address;
    if (::sendto(socket.Get(), packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                 sizeof target) < 0) {
        std::perror("sendto");
        return -1;
    }
    return 0;
}

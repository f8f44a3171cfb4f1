/*
 * Checks whether a camera's IPv4 address is a usable host on the subnet of the local adapter it
 * was reached through. Addresses are parsed from strict dotted-quad text into host-order 32-bit
 * words, and the adapter's netmask is found by matching its address among the machine's
 * interfaces. The camera must share the adapter's network prefix without being the adapter itself,
 * a special-range address, or the subnet's network or broadcast address. Any parse failure or
 * missing mask gives false.
 */
#include "CameraSubnet.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdint>
#include <sstream>

namespace quelnor::viewer {

namespace {

constexpr int MAX_OCTET = 255;
// A /31 holds two hosts and no network or broadcast address (point-to-point links).
constexpr uint32_t POINT_TO_POINT_HOSTS = 1;
// Never a camera's unicast address: this-network (0/8), loopback (127/8), multicast and reserved (224/3).
constexpr uint32_t THIS_NETWORK = 0x00000000, THIS_NETWORK_MASK = 0xFF000000;
constexpr uint32_t LOOPBACK = 0x7F000000, LOOPBACK_MASK = 0xFF000000;
constexpr uint32_t MULTICAST_AND_UP = 0xE0000000, MULTICAST_AND_UP_MASK = 0xE0000000;

bool parseAddress(const std::string& text, uint32_t& address) {
    int a = 0, b = 0, c = 0, d = 0;
    if (!parseDottedQuad(text, a, b, c, d)) {
        return false;
    }
    address = (static_cast<uint32_t>(a) << 24) | (static_cast<uint32_t>(b) << 16) | (static_cast<uint32_t>(c) << 8) |
              static_cast<uint32_t>(d);
    return true;
}

// The host bits must be one run of low ones. For 0xFFFFFF00, hosts is 0xFF and 0xFF & 0x100 is 0,
// so the mask passes; for 0xFF00FF00, hosts is 0x00FF00FF and the AND with 0x00FF0100 is
// 0x00FF0000, so it fails.
bool isContiguousMask(uint32_t mask) {
    const uint32_t hosts = ~mask;
    return (hosts & (hosts + 1)) == 0;
}

bool isSpecialAddress(uint32_t address) {
    return (address & THIS_NETWORK_MASK) == THIS_NETWORK || (address & LOOPBACK_MASK) == LOOPBACK ||
           (address & MULTICAST_AND_UP_MASK) == MULTICAST_AND_UP;
}

} // namespace

bool parseDottedQuad(const std::string& text, int& a, int& b, int& c, int& d) {
    std::istringstream in(text);
    char dot1 = 0, dot2 = 0, dot3 = 0;
    in >> a >> dot1 >> b >> dot2 >> c >> dot3 >> d;
    if (!in) {
        return false;
    }
    in >> std::ws;
    // std::ws sets eof when it reaches the end, so leftover text is what keeps eof unset.
    if (!in.eof()) {
        return false;
    }
    // A negative part would pass a check against 255 alone, and "-1" is no octet.
    for (int part : {a, b, c, d}) {
        if (part < 0 || part > MAX_OCTET) {
            return false;
        }
    }
    return dot1 == '.' && dot2 == '.' && dot3 == '.';
}

bool isHostOfAdapterSubnet(const std::string& camera, const std::string& adapter, const std::string& adapterMask) {
    uint32_t cam = 0, local = 0, mask = 0;
    if (!parseAddress(camera, cam) || !parseAddress(adapter, local) || !parseAddress(adapterMask, mask)) {
        return false;
    }
    if (mask == 0 || !isContiguousMask(mask) || isSpecialAddress(cam) || cam == local) {
        return false;
    }
    if ((cam & mask) != (local & mask)) {
        return false;
    }
    const uint32_t hostPart = cam & ~mask;
    // Network and broadcast addresses exist only for prefixes up to /30. A /31 allows both of its
    // addresses. A /32 never passes, because the prefix test already requires cam == local.
    if (~mask > POINT_TO_POINT_HOSTS && (hostPart == 0 || hostPart == ~mask)) {
        return false; // the subnet's network or broadcast address
    }
    return true;
}

// Returns the mask of the first IPv4 interface entry whose address equals adapterIp, comparing
// network-order words on both sides. Invalid text, a getifaddrs failure, or no match give an empty
// string.
std::string adapterMaskOf(const std::string& adapterIp) {
    in_addr wanted{};
    if (inet_pton(AF_INET, adapterIp.c_str(), &wanted) != 1) {
        return "";
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return "";
    }
    std::string mask;
    for (const ifaddrs* entry = list; entry != nullptr && mask.empty(); entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (address->sin_addr.s_addr != wanted.s_addr) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        const auto* netmask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
        if (inet_ntop(AF_INET, &netmask->sin_addr, text, sizeof text) != nullptr) {
            mask = text;
        }
    }
    freeifaddrs(list);
    return mask;
}

// Entry 0 is read as the camera's address and entry 1 as the adapter's. An empty mask from
// adapterMaskOf fails parsing, so the answer is then false.
bool isInLocalSubnet(const CameraDescription& description) {
    const std::string& adapter = description.ipAddresses[1];
    return isHostOfAdapterSubnet(description.ipAddresses[0], adapter, adapterMaskOf(adapter));
}

} // namespace quelnor::viewer

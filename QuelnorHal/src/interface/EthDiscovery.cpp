// Discovery of Ethernet cameras: a broadcast on every suitable local adapter, and the answers read
// into camera descriptions. Runs in the caller's thread on sockets of its own.
#include "QuelnorHal/interface/EthInterface.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <utility>

#include "Protocol/QuelnorGigEVision.h"
#include "QuelnorBase/Utils/FuncUtils.h"
#include "QuelnorHal/interface/EthHandle.h"

namespace quelnor {

namespace {

constexpr const char* BROADCAST_IP = "255.255.255.255";
constexpr size_t ADAPTER_NAME_LIMIT = 256;

} // namespace


std::vector<NetworkInterface> EthInterface::getNetworkInterfaces() {
    std::vector<NetworkInterface> result;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return result;
    }
    for (ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
        if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET || p->ifa_netmask == nullptr) {
            continue;
        }
        const unsigned flags = p->ifa_flags;
        // A veth counts as well as a physical adapter: up, not loopback, able to broadcast.
        if ((flags & IFF_UP) == 0 || (flags & IFF_LOOPBACK) != 0 || (flags & IFF_BROADCAST) == 0 ||
            p->ifa_broadaddr == nullptr) {
            continue;
        }
        NetworkInterface adapter;
        const size_t nameLength = p->ifa_name != nullptr ? std::strlen(p->ifa_name) : 0;
        if (nameLength >= 1 && nameLength <= ADAPTER_NAME_LIMIT) {
            adapter.name = p->ifa_name;
        }
        adapter.ip = ntohl(reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr);
        adapter.mask = ntohl(reinterpret_cast<const sockaddr_in*>(p->ifa_netmask)->sin_addr.s_addr);
        adapter.broadcast = (adapter.ip & adapter.mask) | ~adapter.mask;
        result.push_back(adapter);
    }
    freeifaddrs(list);
    return result;
}

std::vector<CameraDescription> EthInterface::findEthDvsCamera() {
    std::vector<CameraDescription> found;
    const std::vector<uint8_t> discovery = GvcpPacket::buildDiscoveryCmd(true);
    for (const NetworkInterface& adapter : getNetworkInterfaces()) {
        const std::string adapterIp = ipToString(adapter.ip);
        EthHandle handle(adapterIp, CONTROL_PORT, BROADCAST_IP, CONTROL_PORT, UDP_BROADCAST);
        handle.sendBroadcastData(discovery.data(), static_cast<int>(discovery.size()));
        uint8_t buffer[EthHandle::MAX_DATAGRAM_SIZE];
        int length = 0;
        // Listening ends only after 100 ms without any datagram: a refused one (too large) is
        // skipped like any other datagram that is no answer.
        for (;;) {
            const EthHandle::ReceiveStatus status = handle.receiveBroadcast(buffer, length);
            if (status == EthHandle::ReceiveStatus::Refused) {
                continue;
            }
            if (status != EthHandle::ReceiveStatus::Received) {
                break;
            }
            GvcpDiscoveryInfo info;
            // Our own broadcast and anything else that is not an acknowledgement is skipped here.
            if (!GvcpPacket::parseDiscoveryAck(buffer, length, info)) {
                continue;
            }
            CameraDescription camera;
            camera.serialNumber = info.serialNumber;
            camera.productName = info.modelName;
            camera.manufacturer = info.manufacturerName;
            camera.vendorId = DISCOVERY_VENDOR_ID;
            camera.productId = DISCOVERY_PRODUCT_ID;
            camera.interfaceType = INTERFACE_ETH;
            camera.ipAddresses = {ipToString(info.ip), adapterIp, ipToString(info.subnetMask),
                                  ipToString(info.gateway)};
            camera.macAddress = info.mac;
            camera.firmwareVersion = info.deviceVersion;
            found.push_back(std::move(camera));
        }
    }
    return found;
}

} // namespace quelnor

// Discovery of Ethernet cameras: a broadcast on every suitable local adapter, the answers read into
// camera descriptions, and each device identified before it is listed. Runs in the caller's thread on
// sockets of its own, within a bounded time however many datagrams arrive.
#include "QuelnorHal/interface/EthInterface.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "Protocol/QuelnorGigEVision.h"
#include "QuelnorBase/Logger.h"
#include "QuelnorBase/Utils/FuncUtils.h"
#include "QuelnorHal/interface/EthHandle.h"
#include "interface/EthIdentification.h"

namespace quelnor {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* BROADCAST_IP = "255.255.255.255";
constexpr size_t ADAPTER_NAME_LIMIT = 256;
// Devices named in the log, so that discovery run every second names each one once. Bounded: past
// this many it starts afresh.
constexpr size_t NAMED_DEVICES_LIMIT = 1024;

int msUntil(Clock::time_point until, Clock::time_point now) {
    if (until <= now) {
        return 0;
    }
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
}

// True the first time a device is to be named for this reason.
bool firstMention(const std::string& why, const CameraDescription& device) {
    static std::mutex lock;
    static std::set<std::string> named;
    const std::string key = why + "|" + std::to_string(device.macAddress) + "|" + device.serialNumber + "|" +
                            device.ipAddresses[0] + "|" + device.ipAddresses[1];
    std::lock_guard<std::mutex> guard(lock);
    if (named.size() >= NAMED_DEVICES_LIMIT) {
        named.clear();
    }
    return named.insert(key).second;
}

CameraDescription describeAnswer(const GvcpDiscoveryInfo& info, const std::string& adapterIp) {
    CameraDescription camera;
    camera.serialNumber = info.serialNumber;
    camera.productName = info.modelName;
    camera.manufacturer = info.manufacturerName;
    camera.vendorId = EthInterface::DISCOVERY_VENDOR_ID;
    camera.productId = EthInterface::DISCOVERY_PRODUCT_ID;
    camera.interfaceType = INTERFACE_ETH;
    camera.ipAddresses = {ipToString(info.ip), adapterIp, ipToString(info.subnetMask), ipToString(info.gateway)};
    camera.macAddress = info.mac;
    camera.firmwareVersion = info.deviceVersion;
    return camera;
}

struct Answer {
    uint32_t ip; // the device's own address, as it reports it
    CameraDescription description;
};

// The discovery broadcast on one adapter, and the answers until no new device has answered for the
// quiet time or listenEnd has come. One answer per device address: the first.
std::vector<Answer> listen(const std::string& adapterIp, Clock::time_point listenEnd) {
    std::vector<Answer> answers;
    EthHandle handle(adapterIp, EthInterface::CONTROL_PORT, BROADCAST_IP, EthInterface::CONTROL_PORT, UDP_BROADCAST);
    const std::vector<uint8_t> discovery = GvcpPacket::buildDiscoveryCmd(true);
    handle.sendBroadcastData(discovery.data(), static_cast<int>(discovery.size()));
    uint8_t buffer[EthHandle::MAX_DATAGRAM_SIZE];
    auto quietEnd = Clock::now() + std::chrono::milliseconds(EthInterface::DISCOVERY_QUIET_MS);
    bool full = false;
    for (;;) {
        const auto now = Clock::now();
        if (now >= listenEnd) {
            break;
        }
        // Past the quiet end this only takes what is there already: answers that came in time while
        // this thread was held up still count.
        const int waitMs = msUntil(std::min(quietEnd, listenEnd), now);
        int length = 0;
        const EthHandle::ReceiveStatus status = handle.receiveBroadcast(buffer, length, waitMs);
        if (status == EthHandle::ReceiveStatus::Failed) {
            break;
        }
        if (status == EthHandle::ReceiveStatus::TimedOut) {
            if (waitMs == 0 || Clock::now() >= quietEnd) {
                break;
            }
            continue;
        }
        GvcpDiscoveryInfo info;
        // A refused datagram (too large), our own broadcast and anything else that is no answer is
        // skipped, and does not keep discovery listening.
        if (status != EthHandle::ReceiveStatus::Received || !GvcpPacket::parseDiscoveryAck(buffer, length, info)) {
            continue;
        }
        const bool known = std::any_of(answers.begin(), answers.end(), [&](const Answer& a) { return a.ip == info.ip; });
        if (known) {
            continue;
        }
        if (answers.size() >= EthInterface::DISCOVERY_MAX_DEVICES) {
            if (!full) {
                QN_WARN("Discovery on adapter %s: more than %zu devices answered; the others are skipped",
                        adapterIp.c_str(), EthInterface::DISCOVERY_MAX_DEVICES);
                full = true;
            }
            continue;
        }
        answers.push_back(Answer{info.ip, describeAnswer(info, adapterIp)});
        quietEnd = Clock::now() + std::chrono::milliseconds(EthInterface::DISCOVERY_QUIET_MS);
    }
    return answers;
}

// Discovery on one adapter, ending by adapterEnd: the answers, then the identification of each device.
void discoverOnAdapter(const NetworkInterface& adapter, Clock::time_point adapterEnd,
                       std::vector<CameraDescription>& found, std::vector<CameraDescription>& notOurs) {
    using EthIdentification::Verdict;
    const std::string adapterIp = ipToString(adapter.ip);
    const std::vector<Answer> answers =
        listen(adapterIp, adapterEnd - std::chrono::milliseconds(EthInterface::CONTROL_TIMEOUT_MS));
    if (answers.empty()) {
        return;
    }
    // Only a device in the adapter's subnet can be asked from it.
    std::vector<uint32_t> askable;
    for (const Answer& a : answers) {
        if ((a.ip & adapter.mask) == (adapter.ip & adapter.mask)) {
            askable.push_back(a.ip);
        }
    }
    const int budget = std::max(msUntil(adapterEnd, Clock::now()), EthInterface::CONTROL_RETRY_MS);
    const std::vector<EthIdentification::Outcome> outcomes =
        EthIdentification::identifyAll(adapterIp, askable, std::min(budget, EthInterface::CONTROL_TIMEOUT_MS));
    size_t asked = 0;
    for (const Answer& a : answers) {
        const CameraDescription& device = a.description;
        if ((a.ip & adapter.mask) != (adapter.ip & adapter.mask)) {
            if (firstMention("outside", device)) {
                QN_INFO("Ethernet device %s is outside the subnet of adapter %s/%s and cannot be identified from "
                        "it; listed, it is identified when opened",
                        EthIdentification::describe(device).c_str(), adapterIp.c_str(),
                        ipToString(adapter.mask).c_str());
            }
            found.push_back(device);
            continue;
        }
        const EthIdentification::Outcome& outcome = outcomes[asked++];
        switch (outcome.verdict) {
        case Verdict::Ours:
            found.push_back(device);
            break;
        case Verdict::NotOurs:
            if (firstMention("not ours", device)) {
                QN_INFO("Ethernet device %s is not a camera of this SDK (%s); not listed",
                        EthIdentification::describe(device).c_str(), EthIdentification::reason(outcome).c_str());
            }
            notOurs.push_back(device);
            break;
        default:
            QN_DEBUG("Ethernet device %s answered discovery but not the read that identifies a camera; not listed",
                     EthIdentification::describe(device).c_str());
            break;
        }
    }
}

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
    std::vector<CameraDescription> notOurs;
    return findEthDvsCamera(notOurs);
}

std::vector<CameraDescription> EthInterface::findEthDvsCamera(std::vector<CameraDescription>& notOurs) {
    notOurs.clear();
    std::vector<CameraDescription> found;
    const std::vector<NetworkInterface> adapters = getNetworkInterfaces();
    const auto end = Clock::now() + std::chrono::milliseconds(DISCOVERY_TIMEOUT_MS);
    for (size_t i = 0; i < adapters.size(); ++i) {
        // Each adapter its share of what is left, so that a busy one does not take the others' time.
        const auto now = Clock::now();
        const auto share = std::max<Clock::duration>((end - now) / static_cast<long>(adapters.size() - i),
                                                     std::chrono::milliseconds(DISCOVERY_ADAPTER_MIN_MS));
        discoverOnAdapter(adapters[i], now + share, found, notOurs);
    }
    return found;
}

} // namespace quelnor

/*
 * Wraps one IPv4 UDP socket bound to a local adapter address, plus, in broadcast mode, a second
 * socket bound on all interfaces to BROADCAST_LISTEN_PORT for discovery answers. The constructor
 * creates, binds and sizes the main socket, and sets `initialized` only once binding succeeds;
 * every read and send checks that flag. Reads first wait with waitReadable and then take exactly
 * one datagram through receiveOne. receiveOne scatters it into the caller's parts and applies the
 * sender filter built by setAcceptedSender/addAcceptedSender. Sends go to the stored server
 * address, to an explicit host-order address, or to the limited broadcast address.
 */
#include "QuelnorHal/interface/EthHandle.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "QuelnorBase/Logger.h"

namespace quelnor {

namespace {

// Destination of sendBroadcastData, sent to serverPort.
constexpr const char* BROADCAST_ADDRESS = "255.255.255.255";
// receiveOne turns at most this many non-empty parts into iovecs; later parts are ignored and add
// nothing to the capacity.
constexpr size_t MAX_PARTS = 8;

// Zeroes `out` and sets family and port (network order) even when parsing fails; returns false for
// anything that is not dotted-quad IPv4 text.
bool toAddress(const std::string& ip, uint16_t port, sockaddr_in& out) {
    std::memset(&out, 0, sizeof out);
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    // inet_pton, unlike inet_addr, tells 255.255.255.255 from an error.
    return inet_pton(AF_INET, ip.c_str(), &out.sin_addr) == 1;
}

// Resetting to -1 makes repeated calls harmless, so the destructor can close handles the
// constructor already closed on failure.
void closeSocket(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// poll that resumes after signals until the time-out is used up.
int pollFor(pollfd* fds, nfds_t count, int timeoutMs) {
    // The deadline is fixed once so a poll interrupted by a signal resumes with only the time
    // left. For example, a 100 ms wait interrupted at 30 ms polls again for about 70 ms. A
    // negative time-out becomes 0, a single non-blocking check.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        int r = ::poll(fds, count, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        // Returns the number of ready descriptors, 0 on time-out, or -1 with errno set for any
        // error other than EINTR.
        if (r >= 0 || errno != EINTR) {
            return r;
        }
    }
}

// Waits until a datagram can be read: Received when one can, TimedOut, or Failed (logged).
EthHandle::ReceiveStatus waitReadable(int socket, int timeoutMs) {
    pollfd fd{socket, POLLIN, 0};
    const int r = pollFor(&fd, 1, timeoutMs);
    if (r < 0) {
        QN_ERROR("WSAPoll failed, error code: %d", errno);
        return EthHandle::ReceiveStatus::Failed;
    }
    // A descriptor that is ready only with error or hang-up flags and without POLLIN is reported
    // as TimedOut, not Received.
    if (r == 0 || (fd.revents & POLLIN) == 0) {
        return EthHandle::ReceiveStatus::TimedOut;
    }
    return EthHandle::ReceiveStatus::Received;
}

// Reads back the size the system actually applied, which can differ from the size asked for;
// returns 0 if the query fails.
int grantedReceiveBuffer(int fd) {
    int granted = 0;
    socklen_t size = sizeof granted;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &size) != 0) {
        return 0;
    }
    return granted;
}

} // namespace

// If socket creation or bind fails, `initialized` stays false and socketHandle is -1, so every
// later read or send returns failure. The broadcast socket succeeds or fails on its own.
EthHandle::EthHandle(const std::string& localIp, uint16_t localPort, const std::string& serverIpText,
                     uint16_t serverPortNumber, UDP_TYPE type) {
    socketHandle = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socketHandle < 0) {
        QN_ERROR("Failed to create socket");
        return;
    }
    const int one = 1;
    // Set before bind, since the option only affects binding.
    setsockopt(socketHandle, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);

    if (type == UDP_BROADCAST) {
        if (setsockopt(socketHandle, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
            QN_WARN("Failed to enable broadcast option");
        }
        // Any failure here only closes broadcastSocketHandle; receiveBroadcast then polls the main
        // socket alone.
        broadcastSocketHandle = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (broadcastSocketHandle < 0) {
            perror("socket");
        } else if (setsockopt(broadcastSocketHandle, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
            perror("setsockopt SO_REUSEADDR");
            closeSocket(broadcastSocketHandle);
        } else {
            sockaddr_in any;
            toAddress("0.0.0.0", BROADCAST_LISTEN_PORT, any);
            if (::bind(broadcastSocketHandle, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
                perror("bind failed");
                closeSocket(broadcastSocketHandle);
            }
        }
    }

    sockaddr_in local;
    // On a bad local address the main socket is closed, but a broadcast socket made above stays
    // open until the destructor.
    if (!toAddress(localIp, localPort, local)) {
        std::fprintf(stderr, "Invalid LOCAL_IFACE_IP\n");
        closeSocket(socketHandle);
        return;
    }
    if (::bind(socketHandle, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        QN_ERROR("Bind failed");
        closeSocket(socketHandle);
        return;
    }
    // With localPort 0 the system picks the port; getsockname records the real one. If it fails,
    // boundPort keeps its prior value.
    sockaddr_in bound;
    socklen_t boundSize = sizeof bound;
    if (getsockname(socketHandle, reinterpret_cast<sockaddr*>(&bound), &boundSize) == 0) {
        boundPort = ntohs(bound.sin_port);
    }
    // Kept as text and parsed again on each sendData call.
    serverIp = serverIpText;
    serverPort = serverPortNumber;
    // Set before buffer sizing because a smaller receive buffer is not fatal.
    initialized = true;

    // Stream bursts must survive while the reader is busy. The system caps SO_RCVBUF at rmem_max;
    // a privileged process may go beyond it.
    const int wanted = RECEIVE_BUFFER_BYTES;
    setsockopt(socketHandle, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
    receiveBufferSize = grantedReceiveBuffer(socketHandle);
    // The forced option is tried only when the first request fell short; if it is refused,
    // receiveBufferSize keeps the size granted by the first request.
    if (receiveBufferSize < wanted) {
        if (setsockopt(socketHandle, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted) == 0) {
            receiveBufferSize = grantedReceiveBuffer(socketHandle);
        }
    }
    QN_DEBUG("Socket initialized and bind to ip: %s local port: %d server port: %d; SO_RCVBUF: %d", localIp.c_str(),
             localPort, serverPort, receiveBufferSize);
}

EthHandle::~EthHandle() {
    closeSocket(socketHandle);
    closeSocket(broadcastSocketHandle);
}

// Replaces the whole list with one sender. Address and port are stored in network order, the form
// isAccepted compares against what recvmsg reports.
bool EthHandle::setAcceptedSender(const std::string& ip, uint16_t port) {
    sockaddr_in address;
    if (!toAddress(ip, port, address)) {
        QN_ERROR("Invalid IP address: %s", ip.c_str());
        return false;
    }
    accepted[0] = Sender{address.sin_addr.s_addr, address.sin_port};
    acceptedCount = 1;
    senderFiltered = true;
    return true;
}

// Returns false when the IP is invalid or the list is full, leaving the list unchanged. Duplicate
// entries are not checked.
bool EthHandle::addAcceptedSender(const std::string& ip, uint16_t port) {
    sockaddr_in address;
    if (!toAddress(ip, port, address)) {
        QN_ERROR("Invalid IP address: %s", ip.c_str());
        return false;
    }
    if (acceptedCount >= MAX_ACCEPTED_SENDERS) {
        return false;
    }
    accepted[acceptedCount++] = Sender{address.sin_addr.s_addr, address.sin_port};
    senderFiltered = true;
    return true;
}

// An entry with port 0 accepts any source port from its address.
bool EthHandle::isAccepted(const sockaddr_in& from) const {
    for (size_t i = 0; i < acceptedCount; ++i) {
        if (from.sin_addr.s_addr == accepted[i].address && (accepted[i].port == 0 || from.sin_port == accepted[i].port)) {
            return true;
        }
    }
    return false;
}

// Takes one datagram without waiting. For example, parts of 16, 0 and 1400 bytes become two iovecs
// with a capacity of 1416. A 1500-byte datagram then returns Refused with tooLargeSize 1500.
EthHandle::ReceiveStatus EthHandle::receiveOne(int fd, const Part* parts, size_t count, int& length, bool& wouldBlock,
                                               sockaddr_in* sender, bool filter) {
    length = 0;
    wouldBlock = false;
    iovec iov[MAX_PARTS];
    size_t capacity = 0;
    size_t used = 0;
    // Empty parts are skipped and do not use up one of the MAX_PARTS slots.
    for (size_t i = 0; i < count && used < MAX_PARTS; ++i) {
        if (parts[i].size == 0) {
            continue;
        }
        iov[used].iov_base = parts[i].data;
        iov[used].iov_len = parts[i].size;
        capacity += parts[i].size;
        ++used;
    }
    sockaddr_in from;
    std::memset(&from, 0, sizeof from);
    msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = iov;
    msg.msg_iovlen = used;
    // MSG_TRUNC: the result is the datagram's real size, so one larger than the buffer is noticed
    // (the system would otherwise cut it silently).
    ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
        // Nothing queued, for instance when another reader took the datagram poll reported. This
        // is reported as TimedOut with wouldBlock set.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wouldBlock = true;
            return ReceiveStatus::TimedOut;
        }
        QN_ERROR("recvfrom failed, error code: %d", errno);
        return ReceiveStatus::Failed;
    }
    // The source is copied before filtering, so callers learn who sent even a refused datagram.
    if (sender != nullptr) {
        *sender = from;
    }
    // The filter is checked before the size, so an oversized datagram from a foreign sender is
    // only counted, with no error logged and tooLargeSize left alone.
    if (filter && !isAccepted(from)) {
        // Anyone on the subnet can send here: only the peer is heard. Counted, not logged one by one.
        refusedDatagrams.fetch_add(1, std::memory_order_relaxed);
        return ReceiveStatus::Refused;
    }
    // With MSG_TRUNC, n is the full datagram size, so either test catches a datagram larger than
    // the parts.
    if ((msg.msg_flags & MSG_TRUNC) != 0 || static_cast<size_t>(n) > capacity) {
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        QN_ERROR("Datagram of %d bytes from %s:%d exceeds the %d-byte receive buffer, refused", static_cast<int>(n),
                 text, ntohs(from.sin_port), static_cast<int>(capacity));
        refusedDatagrams.fetch_add(1, std::memory_order_relaxed);
        // Its first bytes are in the parts: the caller may still read its header.
        tooLargeSize = static_cast<int>(n);
        return ReceiveStatus::Refused;
    }
    length = static_cast<int>(n);
    return ReceiveStatus::Received;
}

EthHandle::ReceiveStatus EthHandle::receiveScattered(const Part* parts, size_t count, int& length, int timeoutMs,
                                                     uint32_t& senderIp, uint16_t& senderPort) {
    length = 0;
    // Any missing precondition returns Failed without waiting.
    if (!initialized || socketHandle < 0 || parts == nullptr || count == 0) {
        return ReceiveStatus::Failed;
    }
    if (const ReceiveStatus ready = waitReadable(socketHandle, timeoutMs); ready != ReceiveStatus::Received) {
        return ready;
    }
    bool wouldBlock = false;
    sockaddr_in from;
    std::memset(&from, 0, sizeof from);
    tooLargeSize = 0;
    const ReceiveStatus status = receiveOne(socketHandle, parts, count, length, wouldBlock, &from, senderFiltered);
    if (status == ReceiveStatus::Received || status == ReceiveStatus::Refused) {
        // Sender outputs are host order and are also set for refused datagrams.
        senderIp = ntohl(from.sin_addr.s_addr);
        senderPort = ntohs(from.sin_port);
    }
    if (status == ReceiveStatus::Refused) {
        length = tooLargeSize;
    }
    return status;
}

// `buffer` must hold MAX_DATAGRAM_SIZE bytes. A null buffer gives a count of 0, which
// readDataScattered rejects.
bool EthHandle::readData(uint8_t* buffer, int& length, int timeoutMs) {
    const Part part{buffer, static_cast<size_t>(MAX_DATAGRAM_SIZE)};
    return readDataScattered(&part, buffer != nullptr ? 1 : 0, length, timeoutMs);
}

// Time-outs, failures and refusals all return false; only Received gives true.
bool EthHandle::readDataScattered(const Part* parts, size_t count, int& length, int timeoutMs) {
    length = 0;
    if (!initialized || socketHandle < 0 || parts == nullptr || count == 0) {
        return false;
    }
    if (waitReadable(socketHandle, timeoutMs) != ReceiveStatus::Received) {
        return false;
    }
    bool wouldBlock = false;
    return receiveOne(socketHandle, parts, count, length, wouldBlock, nullptr, senderFiltered) ==
           ReceiveStatus::Received;
}

// Drains the queue without waiting and returns how many datagrams went. The sender filter is not
// applied. The loop stops at the first error, including an empty queue.
size_t EthHandle::discardPending() {
    if (!initialized || socketHandle < 0) {
        return 0;
    }
    size_t dropped = 0;
    uint8_t byte = 0;
    // MSG_TRUNC: the datagram is consumed whole whatever its size.
    while (::recv(socketHandle, &byte, sizeof byte, MSG_DONTWAIT | MSG_TRUNC) >= 0) {
        ++dropped;
    }
    return dropped;
}

bool EthHandle::sendData(const uint8_t* data, int length) {
    // Returns false for an uninitialised handle, a null buffer or a non-positive length.
    if (!initialized || socketHandle < 0 || data == nullptr || length <= 0) {
        return false;
    }
    sockaddr_in to;
    if (!toAddress(serverIp, serverPort, to)) {
        QN_ERROR("Invalid IP address: %s", serverIp.c_str());
        return false;
    }
    ssize_t n =
        ::sendto(socketHandle, data, static_cast<size_t>(length), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // A partial send counts as failure.
    if (n < length) {
        QN_ERROR("sendto failed, WSA error code: %d", errno);
        return false;
    }
    return true;
}

// `ip` and `port` are host order and are converted here.
bool EthHandle::sendDataTo(uint32_t ip, uint16_t port, const uint8_t* data, int length) {
    if (!initialized || socketHandle < 0 || data == nullptr || length <= 0) {
        return false;
    }
    sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(ip);
    ssize_t n =
        ::sendto(socketHandle, data, static_cast<size_t>(length), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (n < length) {
        QN_ERROR("sendto failed, WSA error code: %d", errno);
        return false;
    }
    return true;
}

// Sender outputs are written only on Received; on Refused or TimedOut they keep the caller's
// values.
EthHandle::ReceiveStatus EthHandle::readDataFrom(uint8_t* buffer, int& length, int timeoutMs, uint32_t& senderIp,
                                                 uint16_t& senderPort) {
    length = 0;
    if (!initialized || socketHandle < 0 || buffer == nullptr) {
        return ReceiveStatus::Failed;
    }
    if (const ReceiveStatus ready = waitReadable(socketHandle, timeoutMs); ready != ReceiveStatus::Received) {
        return ready;
    }
    const Part part{buffer, static_cast<size_t>(MAX_DATAGRAM_SIZE)};
    bool wouldBlock = false;
    sockaddr_in from;
    const ReceiveStatus status = receiveOne(socketHandle, &part, 1, length, wouldBlock, &from, senderFiltered);
    if (status == ReceiveStatus::Received) {
        senderIp = ntohl(from.sin_addr.s_addr);
        senderPort = ntohs(from.sin_port);
    }
    return status;
}

bool EthHandle::sendBroadcastData(const uint8_t* data, int length) {
    if (data == nullptr || length <= 0) {
        return false;
    }
    sockaddr_in to;
    // Sends through socketHandle, which got SO_BROADCAST in broadcast mode, to serverPort.
    toAddress(BROADCAST_ADDRESS, serverPort, to);
    ssize_t n =
        ::sendto(socketHandle, data, static_cast<size_t>(length), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (n < length) {
        QN_ERROR("sendto failed, WSA error code: %d", errno);
        return false;
    }
    return true;
}

bool EthHandle::recvBroadcastData(uint8_t* buffer, int& length) {
    return receiveBroadcast(buffer, length) == ReceiveStatus::Received;
}

EthHandle::ReceiveStatus EthHandle::receiveBroadcast(uint8_t* buffer, int& length) {
    // Uses the default time-out BROADCAST_RECEIVE_TIMEOUT_MS.
    return receiveBroadcast(buffer, length, BROADCAST_RECEIVE_TIMEOUT_MS);
}

// Reads at most one datagram per call, unfiltered, into a buffer of MAX_DATAGRAM_SIZE bytes. When
// both sockets are ready, the broadcast socket is served first.
EthHandle::ReceiveStatus EthHandle::receiveBroadcast(uint8_t* buffer, int& length, int timeoutMs) {
    length = 0;
    if (buffer == nullptr) {
        return ReceiveStatus::Failed;
    }
    pollfd fds[2];
    nfds_t count = 0;
    if (broadcastSocketHandle >= 0) {
        fds[count++] = pollfd{broadcastSocketHandle, POLLIN, 0};
    }
    // Cameras that answer by unicast reach the main socket, bound to the adapter's address.
    if (initialized && socketHandle >= 0) {
        fds[count++] = pollfd{socketHandle, POLLIN, 0};
    }
    if (count == 0) {
        return ReceiveStatus::Failed;
    }
    int r = pollFor(fds, count, timeoutMs);
    if (r < 0) {
        QN_ERROR("poll failed");
        return ReceiveStatus::Failed;
    }
    for (nfds_t i = 0; i < count && r > 0; ++i) {
        if ((fds[i].revents & POLLIN) == 0) {
            continue;
        }
        const Part part{buffer, static_cast<size_t>(MAX_DATAGRAM_SIZE)};
        bool wouldBlock = false;
        sockaddr_in from;
        // Discovery hears every answer: no sender filter here.
        const ReceiveStatus status = receiveOne(fds[i].fd, &part, 1, length, wouldBlock, &from, false);
        // A failed or empty read on the first ready socket ends the call without trying the other
        // socket.
        if (status != ReceiveStatus::Received) {
            if (wouldBlock) {
                QN_ERROR("[Info] No data available (EAGAIN).\n");
            }
            length = 0;
            return status;
        }
        char sender[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender);
        QN_DEBUG("[Info] Received %d bytes from %s:%d\n", length, sender, ntohs(from.sin_port));
        return ReceiveStatus::Received;
    }
    // Reached after a time-out, or when the ready descriptors lacked POLLIN.
    return ReceiveStatus::TimedOut;
}

} // namespace quelnor

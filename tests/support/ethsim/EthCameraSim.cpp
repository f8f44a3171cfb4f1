/*
 * Simulates an Ethernet camera for tests: a control thread answers discovery, register read and
 * write, memory write and force-IP requests on a UDP socket, and a stream thread sends GVSP
 * datagrams to the host port that a client writes. Register values live in a DeviceDouble, which
 * is seeded with the IMX636 table, with a foreign device's bootstrap registers, or left empty.
 * Both threads share one mutex-guarded state. The test-facing methods lock it, change it, then
 * wake the stream thread through its condition variable or the control thread through its eventfd.
 * Reply faults, random control loss, restarts and stream faults are all injected into these two
 * paths. start must come before any traffic, and stop joins both threads and closes the sockets.
 */
#include "ethsim/EthCameraSim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "QuelnorDriver/sensor/Imx636RegisterMap.h"
#include "device/DeviceDouble.h"
#include "ethsim/SimulatedExchangeClock.h"
#include "evt3/Evt3RawFile.h"
#include "evt3/Evt3TestEncoder.h"

namespace quelnor::test {

namespace {

// The one CPU the prompt threads of this process share, and the threads' CPUs before, as the first
// caller found them.
struct PromptCpu {
    // Stays -1 when the first caller's affinity could not be read, and then neither helper touches
    // any thread's CPU mask.
    int cpu = -1;
    // The first caller's CPU mask, which answerAsUsual restores on whichever thread calls it.
    cpu_set_t usual;
};

// A function-local static is initialised once even with concurrent callers, so every thread shares
// the CPU and mask that the very first caller of either helper had at that moment.
const PromptCpu& promptCpu() {
    static const PromptCpu chosen = [] {
        PromptCpu c;
        CPU_ZERO(&c.usual);
        if (sched_getaffinity(0, sizeof c.usual, &c.usual) == 0) {
            // This is the CPU the caller happens to run on right now, and it becomes the one CPU
            // that all prompt threads are pinned to.
            c.cpu = sched_getcpu();
        }
        return c;
    }();
    return chosen;
}

} // namespace

// Gives the calling thread round-robin real-time priority 1 and pins it to the shared CPU. Both
// calls may fail, for example without the privilege that real-time scheduling usually needs. Their
// results are ignored, so the thread then keeps running as before.
void answerPromptly() {
    sched_param param{};
    param.sched_priority = 1;
    (void)pthread_setschedparam(pthread_self(), SCHED_RR, &param);
    // A request and its answer then never wait for a wake-up on another CPU. On a virtual machine
    // that CPU may not be running at all while the hypervisor runs something else, and such a wake-up
    // can wait tens of milliseconds, however high the thread's priority.
    const PromptCpu& shared = promptCpu();
    // Skipped when promptCpu could not read the first caller's affinity.
    if (shared.cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(shared.cpu, &one);
        (void)pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    }
}

// Undoes answerPromptly for the calling thread: it returns to the ordinary policy, whose priority
// must be 0, and to the first caller's CPU mask. This matters for a thread that inherited prompt
// settings from the thread that created it.
void answerAsUsual() {
    sched_param param{};
    (void)pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
    const PromptCpu& shared = promptCpu();
    if (shared.cpu >= 0) {
        (void)pthread_setaffinity_np(pthread_self(), sizeof shared.usual, &shared.usual);
    }
}

namespace {

using Clock = std::chrono::steady_clock;

// The device side of the protocol is written here on its own, from the byte layouts, so that the
// product's packet code is checked against an independent peer.
constexpr uint8_t COMMAND_KEY = 0x42;
// Flag bit of a discovery request asking for a broadcast answer. It is honoured only when
// cfg.broadcastDiscoveryAck is set.
constexpr uint8_t FLAG_BROADCAST_ACK = 0x10;
// Request header: key and flags (one byte each), command, payload length and id (two bytes each).
// Acknowledgement header: status, ack code, payload length and id (two bytes each). All fields are
// big-endian.
constexpr size_t HEADER_SIZE = 8;

// Each acknowledgement code is its command code plus one, as computed in handleRequest; for
// example READREG 0x0080 is answered with 0x0081.
constexpr uint16_t DISCOVERY_CMD = 0x0002;
constexpr uint16_t FORCEIP_CMD = 0x0004;
constexpr uint16_t READREG_CMD = 0x0080;
constexpr uint16_t WRITEREG_CMD = 0x0082;
constexpr uint16_t WRITEMEM_CMD = 0x0086;

// Written into the first two bytes of an acknowledgement; anything other than success is a refusal
// the host must handle.
constexpr uint16_t STATUS_SUCCESS = 0x0000;
constexpr uint16_t STATUS_NOT_IMPLEMENTED = 0x8001;
constexpr uint16_t STATUS_INVALID_PARAMETER = 0x8002;
constexpr uint16_t STATUS_INVALID_ADDRESS = 0x8003;
constexpr uint16_t STATUS_WRITE_PROTECT = 0x8005;
constexpr uint16_t STATUS_ACCESS_DENIED = 0x8006;
constexpr uint16_t STATUS_STREAM_ERROR = 0x8001;

// Size of the whole discovery acknowledgement; its payload is this minus the 8-byte header, that
// is 248 bytes.
constexpr size_t DISCOVERY_ACK_SIZE = 256;
// A FORCEIP request shorter than this is logged as malformed and gets no answer, because its
// gateway field is read from bytes 60 to 63.
constexpr size_t FORCEIP_CMD_SIZE = 64;
// WRITEMEM and WRITEREG acknowledgements both carry 4 payload bytes. The first two stay zero and
// bytes 10 and 11 of the datagram hold a 16-bit index.
constexpr size_t WRITEMEM_ACK_PAYLOAD = 4;

// GVSP header: status (2 bytes), block id (2), format (1) and a 24-bit packet id (3), built in
// gvsp().
constexpr size_t GVSP_HEADER_SIZE = 8;
constexpr uint8_t GVSP_LEADER = 1;
constexpr uint8_t GVSP_TRAILER = 2;
constexpr uint8_t GVSP_PAYLOAD = 3;
constexpr size_t LEADER_PAYLOAD = 36;
constexpr size_t TRAILER_PAYLOAD = 8;
// Shorter than the GVSP header, so a receiver cannot even read the packet id of a truncated
// datagram.
constexpr size_t TRUNCATED_DATAGRAM = 6;
// Packet ids are 24 bits. nextPacketLocked wraps from 0xFFFFFF to 1 and never hands out 0.
constexpr uint32_t PACKET_ID_MASK = 0xFFFFFF;
// Largest payload size that setPayloadSizes accepts.
constexpr size_t MAX_PAYLOAD = 1406;

// WRITEMEM bytes are kept in pages of this size, keyed by address / MEMORY_PAGE and created
// zero-filled on first write.
constexpr uint32_t MEMORY_PAGE = 4096;
// The most datagrams handed to one sendmmsg call, and the most payload packets an unpaced stream
// iteration builds.
constexpr size_t SEND_BATCH = 32;
// A paced stream leaves in bursts of about this much of its time (one datagram at least, a send
// batch at most): waking for each datagram, the sleeps' own overshoot kept a fast stream well below
// its rate.
constexpr double PACE_BURST_SECONDS = 0.001;
// The longest either thread waits before it checks stopping again; it is also the control thread's
// longest wait between scheduled-reply checks.
constexpr int IDLE_POLL_MS = 50;
constexpr int SIMULATED_TIME_POLL_MS = 1;
// 8 MiB (8 << 20) send buffer for the stream socket, so that a batch sent flat out has room in the
// kernel.
constexpr int SOCKET_BUFFER_BYTES = 8 << 20;
// Large enough for any UDP datagram, so a received request is never cut short.
constexpr size_t RECEIVE_SIZE = 65536;

// Network (big-endian) byte order, as every protocol field here uses.
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
// Big-endian read of two bytes, the counterpart of put16.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t get32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Copies at most width bytes and adds no terminator. Bytes after the text keep what the buffer
// already held, which is zeros in an ackHeader buffer.
void putText(uint8_t* p, const std::string& text, size_t width) {
    std::memcpy(p, text.data(), std::min(width, text.size()));
}

// Fixed eight hex digits for log texts; for example 128 becomes "0x00000080".
std::string hex8(uint32_t v) {
    char out[16];
    std::snprintf(out, sizeof out, "0x%08X", v);
    return out;
}

// Returns the address in host byte order. It throws std::runtime_error for text that is not dotted
// IPv4, so a bad config address makes the Impl constructor throw.
uint32_t parseIp(const std::string& text) {
    in_addr a;
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) {
        throw std::runtime_error("EthCameraSim: not an IPv4 address: '" + text + "'");
    }
    return ntohl(a.s_addr);
}

// Takes a host-order address, the inverse of parseIp.
std::string ipText(uint32_t hostOrder) {
    in_addr a;
    a.s_addr = htonl(hostOrder);
    char out[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, out, sizeof out);
    return out;
}

// Formats a peer as "a.b.c.d:port" for SimLogEntry::from.
std::string endpoint(const sockaddr_in& a) {
    return ipText(ntohl(a.sin_addr.s_addr)) + ":" + std::to_string(ntohs(a.sin_port));
}

// Converts host-order address and port to network order; the structure is zeroed first so no
// padding bytes are left unset.
sockaddr_in socketAddress(uint32_t hostOrderIp, uint16_t port) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(hostOrderIp);
    a.sin_port = htons(port);
    return a;
}

// The payload bytes after the header start as zero and are filled in by the caller.
std::vector<uint8_t> ackHeader(uint16_t status, uint16_t ackCode, uint16_t payloadLength, uint16_t ackId) {
    std::vector<uint8_t> out(HEADER_SIZE + payloadLength, 0);
    put16(&out[0], status);
    put16(&out[2], ackCode);
    put16(&out[4], payloadLength);
    put16(&out[6], ackId);
    return out;
}

// setns changes the network namespace of the calling thread only. Sockets that thread creates
// afterwards belong to the namespace and stay in it, so other threads can use them. The descriptor
// is closed on both the error path and the success path.
void enterNamespace(const std::string& name) {
    const std::string path = "/var/run/netns/" + name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("EthCameraSim: cannot open " + path + ": " + std::strerror(errno));
    }
    if (::setns(fd, CLONE_NEWNET) != 0) {
        int e = errno;
        ::close(fd);
        throw std::runtime_error("EthCameraSim: cannot enter namespace " + name + ": " + std::strerror(e));
    }
    ::close(fd);
}

// The forcing option may exceed the system's limit but needs privilege. When it fails, the plain
// option is tried, and its own result is ignored.
void setBuffer(int fd, int option, int forceOption, int bytes) {
    if (setsockopt(fd, SOL_SOCKET, forceOption, &bytes, sizeof bytes) != 0) {
        setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes);
    }
}

} // namespace

class EthCameraSim::Impl {
public:
    explicit Impl(EthCameraSimConfig c) : cfg(std::move(c)) {
        // Exactly one register setup applies, with foreignDevice winning over seedImx636;
        // otherwise the device starts with no table and no bootstrap.
        if (cfg.foreignDevice) {
            regs = std::make_unique<DeviceDouble>(Interface::ETH);
            seedBootstrap();
        } else if (cfg.seedImx636) {
            regs = std::make_unique<DeviceDouble>(IMX636_REGISTER_MAP, IMX636_REGISTER_MAP_SIZE, Interface::ETH);
            // The sensor reports its set-up steps done at once.
            regs->setDoneField("roi_win_ctrl", "roi_win_done", 0);
            regs->setDoneField("afk/initialization", "afk_flag_init_done", 0);
            regs->setDoneField("stc/initialization", "stc_flag_init_done", 0);
        } else {
            regs = std::make_unique<DeviceDouble>(Interface::ETH);
        }
        // These can throw for bad config text. From here the current address, mask and gateway
        // change only through FORCEIP.
        ip = parseIp(cfg.ip);
        mask = parseIp(cfg.mask);
        gateway = parseIp(cfg.gateway);
    }

    // Stopping here guarantees the threads, which use this object, never outlive it.
    ~Impl() { stop(); }

    // ---- a GigE Vision device of another maker ----

    // Its bootstrap registers: address, value, writable.
    void holdRegister(uint32_t address, uint32_t value, bool writable) {
        // poke stores the value without adding to the DeviceDouble's access log.
        regs->poke(address, value);
        // Whether an address is present here decides if foreignAccess lets it be reached at all;
        // the flag decides if WRITEREG may change it.
        bootstrap[address] = writable;
    }

    // Copies at most width - 1 bytes, so the field's last byte always stays zero. Each register
    // then holds four bytes in big-endian order; width 16 fills address, +4, +8 and +12.
    void holdText(uint32_t address, const std::string& text, size_t width, bool writable) {
        std::vector<uint8_t> bytes(width, 0);
        std::memcpy(bytes.data(), text.data(), std::min(width - 1, text.size()));
        for (size_t i = 0; i < width; i += 4) {
            holdRegister(address + static_cast<uint32_t>(i), get32(&bytes[i]), writable);
        }
    }

    // The address values are parsed again here because the constructor calls this before it sets
    // ip, mask and gateway.
    void seedBootstrap() {
        const uint32_t ipValue = parseIp(cfg.ip);
        const uint32_t maskValue = parseIp(cfg.mask);
        const uint32_t gatewayValue = parseIp(cfg.gateway);
        holdRegister(0x0000, 0x00020000, false); // version 2.0
        holdRegister(0x0004, 0x80000000, false); // a transmitter, big-endian
        // The 48-bit MAC is split: its upper 16 bits go in 0x0008 and its lower 32 bits in 0x000C.
        holdRegister(0x0008, static_cast<uint32_t>(cfg.mac >> 32) & 0xFFFF, false);
        holdRegister(0x000C, static_cast<uint32_t>(cfg.mac), false);
        holdRegister(0x0010, 0x80000007, false); // capability: persistent, DHCP, link-local
        holdRegister(0x0014, 0x00000005, true);  // configuration: persistent, link-local
        holdRegister(0x0024, ipValue, false);
        holdRegister(0x0034, maskValue, false);
        holdRegister(0x0044, gatewayValue, false);
        holdText(0x0048, cfg.manufacturer, 32, false);
        holdText(0x0068, cfg.model, 32, false);
        holdText(0x0088, cfg.deviceVersion, 32, false);
        holdText(0x00A8, "GigE Vision device simulator", 48, false);
        holdText(0x00D8, cfg.serial, 16, false);
        holdText(0x00E8, cfg.userName, 16, true);
        holdRegister(0x0600, 1, false);              // network interfaces
        holdRegister(0x064C, ipValue, true);         // persistent address, mask, gateway
        holdRegister(0x065C, maskValue, true);
        holdRegister(0x066C, gatewayValue, true);
        holdRegister(0x0900, 0, false);              // message channels
        holdRegister(0x0904, 1, false);              // stream channels
        holdRegister(0x0934, 0xF8000000, false);     // GVCP capability
        holdRegister(0x0938, 3000, true);            // heartbeat timeout, ms
        holdRegister(0x0A00, 0, true);               // control channel privilege
        holdRegister(0x0D00, 0, true);               // stream channel port
        holdRegister(0x0D04, 1500, true);            // stream packet size
        holdRegister(0x0D08, 0, true);               // stream packet delay
        holdRegister(0x0D18, 0, true);               // stream destination address
        // Starts at 0 and is read-only to hosts; openSockets pokes the port that was actually
        // bound.
        holdRegister(STREAM_PORT_REGISTER, 0, false); // stream source port, set once bound
    }

    // The status a foreign device answers for an access of address (0: it is done).
    uint16_t foreignAccess(uint32_t address, bool write) const {
        // Addresses outside the bootstrap set are refused for both reads and writes; read-only
        // ones are refused only for writes.
        const auto held = bootstrap.find(address);
        if (held == bootstrap.end()) {
            return STATUS_INVALID_ADDRESS;
        }
        return write && !held->second ? STATUS_WRITE_PROTECT : STATUS_SUCCESS;
    }

    // ---- life cycle ----

    void start() {
        // A second start while running does nothing.
        if (running) {
            return;
        }
        // Cleared so that a start after stop runs both loops again.
        stopping.store(false);
        std::promise<void> ready;
        std::future<void> result = ready.get_future();
        // Sockets are opened on the control thread itself, so a configured namespace affects only
        // that thread and the sockets are created inside it.
        controlThread = std::thread([this, ready = std::move(ready)]() mutable {
            try {
                if (!cfg.netns.empty()) {
                    enterNamespace(cfg.netns);
                }
                openSockets();
            } catch (...) {
                // openSockets may throw after opening some descriptors; these are closed before
                // the error travels back to start.
                closeSockets();
                ready.set_exception(std::current_exception());
                return;
            }
            ready.set_value();
            answerPromptly();
            controlLoop();
        });
        try {
            // Blocks until the control thread has bound its sockets or failed. On failure it joins
            // that thread and rethrows, so a failed start leaves no thread behind and running
            // stays false.
            result.get();
        } catch (...) {
            controlThread.join();
            throw;
        }
        // Started only after the sockets exist, because streamLoop sends through streamFd.
        streamThread = std::thread([this] {
            answerAsUsual();  // a stream sent flat out must not run ahead of the host, whatever started it
            streamLoop();
        });
        running = true;
        // Called only once both threads are running.
        SimulatedExchangeClock::cameraStarted(*owner);
    }

    void stop() {
        if (!running) {
            return;
        }
        // Told before the threads are asked to end, while the camera still answers.
        SimulatedExchangeClock::cameraStopping(*owner);
        stopping.store(true);
        // The eventfd ends the control thread's poll and the notify ends the stream thread's wait
        // at once, instead of after up to IDLE_POLL_MS.
        wake();
        streamCv.notify_all();
        controlThread.join();
        streamThread.join();
        // Closed only after both joins, so neither thread can touch a closed or reused descriptor.
        closeSockets();
        {
            std::lock_guard<std::mutex> guard(lock);
            // Late and held replies are dropped so that a later start does not send answers left
            // over from this run.
            scheduled.clear();
        }
        heldReplies.clear();
        running = false;
    }

    // Does nothing before openSockets or after closeSockets.
    void wake() {
        if (wakeFd >= 0) {
            uint64_t one = 1;
            // Adds one to the eventfd counter. The non-zero counter makes the control thread's
            // poll return, and controlLoop reads it back to zero.
            ssize_t ignored = ::write(wakeFd, &one, sizeof one);
            (void)ignored;
        }
    }

    void openSockets() {
        const std::string bindIp = !cfg.bindIp.empty() ? cfg.bindIp : (cfg.netns.empty() ? cfg.ip : "0.0.0.0");
        const uint32_t local = parseIp(bindIp);
        boundIp = local;
        const int one = 1;

        controlFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        setsockopt(controlFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Broadcast permission lets a discovery acknowledgement go to the broadcast address.
        // IP_PKTINFO makes recvmsg report each request's destination address and arrival
        // interface.
        setsockopt(controlFd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        setsockopt(controlFd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
        sockaddr_in control = socketAddress(local, cfg.controlPort);
        if (::bind(controlFd, reinterpret_cast<sockaddr*>(&control), sizeof control) != 0) {
            throw std::runtime_error("EthCameraSim: cannot bind the control socket to " + bindIp + ":" +
                                     std::to_string(cfg.controlPort) + ": " + std::strerror(errno));
        }

        streamFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        setBuffer(streamFd, SO_SNDBUF, SO_SNDBUFFORCE, SOCKET_BUFFER_BYTES);
        // A configured port of 0 lets bind pick a free one; getsockname below reads which port
        // that was.
        sockaddr_in source = socketAddress(local, cfg.streamSourcePort);
        if (::bind(streamFd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
            throw std::runtime_error("EthCameraSim: cannot bind the stream socket to " + bindIp + ": " +
                                     std::strerror(errno));
        }
        sockaddr_in bound;
        socklen_t size = sizeof bound;
        getsockname(streamFd, reinterpret_cast<sockaddr*>(&bound), &size);
        {
            std::lock_guard<std::mutex> guard(lock);
            streamPort = ntohs(bound.sin_port);
        }
        // Hosts read the real source port from this register; the value is poked outside the lock.
        regs->poke(STREAM_PORT_REGISTER, streamPort);

        // Non-blocking, so draining it in controlLoop never blocks even when nothing was written.
        wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }

    // Each descriptor is reset to -1, so repeated calls do nothing and wake sees there is no
    // eventfd.
    void closeSockets() {
        for (int* fd : {&controlFd, &streamFd, &wakeFd}) {
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        }
    }

    // ---- control ----

    // The last request executed for a sender, and what it was answered.
    struct Executed {
        // A later datagram from the same sender that is byte-identical to this one counts as a
        // repeat.
        std::vector<uint8_t> datagram;
        // The acknowledgement that was passed to reply, empty when none was sent; it is passed
        // again for a repeat.
        std::vector<uint8_t> reply;
        uint16_t command = 0;
        // The first address the request named. A repeat hands it to reply again so that
        // address-bound faults match the resend too.
        std::optional<uint32_t> faultAddress;
        std::string text;
        uint32_t address = 0;
        uint32_t value = 0;
    };

    // A reply waiting to leave: when it is due, its bytes, its destination, and the interface to
    // send it through (0 lets the system route).
    struct Scheduled {
        Clock::time_point due;
        std::vector<uint8_t> bytes;
        sockaddr_in to;
        int ifindex;
    };

    // Each pass computes a poll timeout from the scheduled replies, waits on the control socket
    // and the eventfd, sends whatever is due, then handles every datagram waiting on the socket.
    void controlLoop() {
        std::vector<uint8_t> buffer(RECEIVE_SIZE);
        while (!stopping.load()) {
            int timeout = IDLE_POLL_MS;
            const auto now = replyTime();
            {
                std::lock_guard<std::mutex> guard(lock);
                // Simulated time moves by the test's hand, not by the wait: look again soon.
                const int bound = timeSource ? SIMULATED_TIME_POLL_MS : IDLE_POLL_MS;
                for (const Scheduled& s : scheduled) {
                    // Adds 1 ms because duration_cast truncates. A reply due in 7.4 ms gives 7 + 1
                    // = 8 ms, so poll returns just after the due time rather than just before it;
                    // a reply already overdue gives a timeout of 0.
                    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.due - now).count() + 1;
                    timeout = std::min(timeout, std::clamp(static_cast<int>(ms), 0, bound));
                }
            }
            pollfd fds[2] = {{controlFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            int r = ::poll(fds, 2, timeout);
            // Drains the eventfd so that the next poll blocks again.
            if (r > 0 && (fds[1].revents & POLLIN) != 0) {
                uint64_t value;
                ssize_t ignored = ::read(wakeFd, &value, sizeof value);
                (void)ignored;
            }
            // Runs after every wake-up, timeout or datagram, so Late replies leave even when no
            // request arrives.
            sendDue();
            if (r <= 0 || (fds[0].revents & POLLIN) == 0) {
                continue;
            }
            for (;;) {
                sockaddr_in from;
                std::memset(&from, 0, sizeof from);
                iovec iov{buffer.data(), buffer.size()};
                alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
                msghdr msg;
                std::memset(&msg, 0, sizeof msg);
                msg.msg_name = &from;
                msg.msg_namelen = sizeof from;
                msg.msg_iov = &iov;
                msg.msg_iovlen = 1;
                msg.msg_control = control;
                msg.msg_controllen = sizeof control;
                // MSG_DONTWAIT ends the drain as soon as the socket is empty or reports any error.
                ssize_t n = ::recvmsg(controlFd, &msg, MSG_DONTWAIT);
                if (n < 0) {
                    break;
                }
                // Both stay 0 when no pktinfo arrived, and sendNow then lets the system choose the
                // interface.
                int ifindex = 0;
                uint32_t sentTo = 0; // the address the datagram was sent to (host order)
                for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                        in_pktinfo info;
                        std::memcpy(&info, CMSG_DATA(c), sizeof info);
                        ifindex = info.ipi_ifindex;
                        sentTo = ntohl(info.ipi_addr.s_addr);
                    }
                }
                // Decided from the raw bytes before handling: at least a full header, the command
                // key, and the discovery code.
                const bool discovery = n >= static_cast<ssize_t>(HEADER_SIZE) && buffer[0] == COMMAND_KEY &&
                                       get16(buffer.data() + 2) == DISCOVERY_CMD;
                // Held replies go once the next request is handled (and in the log), so whoever reads
                // the log after taking a held reply finds that request in it.
                std::vector<Scheduled> release = std::move(heldReplies);
                heldReplies.clear();
                handleRequest(buffer.data(), static_cast<size_t>(n), from, ifindex);
                // Released even when this datagram was dropped, malformed or not a request at all.
                for (const Scheduled& s : release) {
                    sendNow(s.bytes, s.to, s.ifindex);
                }
                // Counted for every other datagram taken off the socket, including ones that
                // handleRequest ignores or drops.
                if (!discovery) {
                    std::lock_guard<std::mutex> guard(lock);
                    ++handledTo[{sentTo, ntohs(from.sin_port)}];
                }
            }
        }
    }

    // The time Late replies are due by: the steady clock, or the simulated one of the test.
    Clock::time_point replyTime() {
        // The source is copied under the lock and called outside it, because a test's function
        // that calls back into the simulator would deadlock on the non-recursive mutex.
        std::function<Clock::time_point()> source;
        {
            std::lock_guard<std::mutex> guard(lock);
            source = timeSource;
        }
        return source ? source() : Clock::now();
    }

    // Replies that are due leave, in the order they were due. A reply counts as scheduled until it has left.
    void sendDue() {
        const auto now = replyTime();
        std::vector<Scheduled> due;
        std::unique_lock<std::mutex> guard(lock);
        // Moves the due replies to the tail while keeping their relative order; only the ones
        // still waiting stay in front.
        auto it = std::stable_partition(scheduled.begin(), scheduled.end(),
                                        [now](const Scheduled& s) { return s.due > now; });
        due.assign(it, scheduled.end());
        // Sending happens without the lock, so test threads calling nextLateReply or addReplyFault
        // are not held up by the sends.
        guard.unlock();
        // Sorted by due time, so Late faults with different delays leave earliest first whatever
        // order they were scheduled in.
        std::sort(due.begin(), due.end(), [](const Scheduled& a, const Scheduled& b) { return a.due < b.due; });
        for (const Scheduled& s : due) {
            sendNow(s.bytes, s.to, s.ifindex);
        }
        if (!due.empty()) {
            guard.lock();
            // Erased only after sending, using the same now, so nextLateReply keeps reporting a
            // reply until it has actually left.
            scheduled.erase(std::remove_if(scheduled.begin(), scheduled.end(),
                                           [now](const Scheduled& s) { return s.due <= now; }),
                            scheduled.end());
        }
    }

    // Control thread only: the next loss decision for a datagram with this share.
    bool lose(double share) {
        // A share of 0 or less draws nothing, so the generator does not move while loss is off.
        if (share <= 0) {
            return false;
        }
        // splitmix64: small, seeded, the same sequence on every platform.
        uint64_t z = (lossState += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        // The top 53 bits become a fraction in [0, 1), and the datagram is lost when it falls
        // below share; share 0.25 loses about one datagram in four.
        return static_cast<double>(z >> 11) * 0x1.0p-53 < share;
    }

    // Requests and acknowledgements carry their id in the same place of the header.
    static uint16_t datagramId(const uint8_t* d, size_t n) {
        // Datagrams shorter than a header all get id 0.
        return n >= HEADER_SIZE ? static_cast<uint16_t>(d[6] << 8 | d[7]) : 0;
    }

    // Lock held. The generator is drawn for every datagram, so a cap leaves the sequence as it was.
    bool dropLocked(double share, uint16_t id, uint64_t& dropped) {
        if (!lose(share)) {
            return false;
        }
        // Counts this id's losses only when lose said yes. With maxDropsPerId 2, the first two
        // losses of an id drop it (counter 0 and 1) and later ones let it through, so a host that
        // keeps resending eventually gets through.
        if (loss.maxDropsPerId > 0 && dropsById[id]++ >= loss.maxDropsPerId) {
            return false;
        }
        ++dropped;
        return true;
    }

    bool dropRequest(const uint8_t* d, size_t n) {
        std::lock_guard<std::mutex> guard(lock);
        // Counts against the request share and tallies into requestsDropped.
        return dropLocked(loss.requestShare, datagramId(d, n), lossStats.requestsDropped);
    }

    bool dropReply(const std::vector<uint8_t>& bytes) {
        std::lock_guard<std::mutex> guard(lock);
        // Every reply passes through here: repeats, Late and held replies, and each copy of a
        // Duplicate or WrongIdFirst.
        return dropLocked(loss.replyShare, datagramId(bytes.data(), bytes.size()), lossStats.repliesDropped);
    }

    void sendNow(const std::vector<uint8_t>& bytes, const sockaddr_in& to, int ifindex) {
        if (dropReply(bytes)) {
            return;
        }
        iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
        std::memset(control, 0, sizeof control);
        msghdr msg;
        std::memset(&msg, 0, sizeof msg);
        msg.msg_name = const_cast<sockaddr_in*>(&to);
        msg.msg_namelen = sizeof to;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        if (ifindex > 0) {
            // Out through the adapter the request came in on (a camera with two links answers on each).
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            in_pktinfo info;
            std::memset(&info, 0, sizeof info);
            info.ipi_ifindex = ifindex;
            // From the camera's own address when the socket has one (the system would pick the adapter's).
            info.ipi_spec_dst.s_addr = htonl(boundIp);
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
        }
        ::sendmsg(controlFd, &msg, 0);
    }

    // Picks the first fault, in the order added, that is not spent and whose command and address
    // match; command 0 matches any request, and an unset address matches any. A set address
    // matches only a request with that first address. A positive count is decremented and a
    // negative one never runs out. The caller gets a copy of the fault.
    bool takeFault(uint16_t command, std::optional<uint32_t> address, ReplyFault& out) {
        std::lock_guard<std::mutex> guard(lock);
        for (ReplyFault& f : faults) {
            if (f.count == 0 || (f.command != 0 && f.command != command)) {
                continue;
            }
            if (f.address && (!address || *f.address != *address)) {
                continue;
            }
            if (f.count > 0) {
                --f.count;
            }
            out = f;
            return true;
        }
        return false;
    }

    void reply(std::vector<uint8_t> bytes, uint16_t command, std::optional<uint32_t> address, const sockaddr_in& to,
               int ifindex) {
        // The starting kind does not matter; takeFault overwrites it whenever it returns true.
        ReplyFault f(ReplyFault::Kind::Silence);
        if (!takeFault(command, address, f)) {
            sendNow(bytes, to, ifindex);
            return;
        }
        // Flips the top bit of the acknowledgement id; for example 0x0005 becomes 0x8005, so the
        // host sees an answer to some other request.
        auto patchedId = [&bytes] {
            std::vector<uint8_t> copy = bytes;
            put16(&copy[6], static_cast<uint16_t>(get16(&copy[6]) ^ 0x8000));
            return copy;
        };
        switch (f.kind) {
        case ReplyFault::Kind::Silence:
            break;
        case ReplyFault::Kind::Late: {
            // Uses the same clock that sendDue compares with; under a test time source the reply
            // leaves only once the test moves that time past due.
            const auto due = replyTime() + std::chrono::milliseconds(f.delayMs);
            std::lock_guard<std::mutex> guard(lock);
            scheduled.push_back({due, std::move(bytes), to, ifindex});
            break;
        }
        case ReplyFault::Kind::UntilNext:
            // The due time is never read; controlLoop releases held replies after the next
            // request.
            heldReplies.push_back({Clock::now(), std::move(bytes), to, ifindex});
            break;
        case ReplyFault::Kind::WrongId:
            sendNow(patchedId(), to, ifindex);
            break;
        // A wrong-id copy goes first, then the real answer.
        case ReplyFault::Kind::WrongIdFirst:
            sendNow(patchedId(), to, ifindex);
            sendNow(bytes, to, ifindex);
            break;
        case ReplyFault::Kind::WrongCode:
            // Flips one bit of the ack code; for example a READREG acknowledgement 0x0081 becomes
            // 0x0083.
            put16(&bytes[2], static_cast<uint16_t>(get16(&bytes[2]) ^ 0x0002));
            sendNow(bytes, to, ifindex);
            break;
        case ReplyFault::Kind::BadStatus:
            put16(&bytes[0], f.status);
            sendNow(bytes, to, ifindex);
            break;
        case ReplyFault::Kind::Truncate:
            // Cuts the reply to f.size bytes; with a size of 0 nothing is sent at all.
            bytes.resize(std::min(bytes.size(), f.size));
            if (!bytes.empty()) {
                sendNow(bytes, to, ifindex);
            }
            break;
        case ReplyFault::Kind::Oversize:
            // Pads the reply with zeros to at least f.size bytes; a reply that is already longer
            // is left unchanged.
            bytes.resize(std::max(bytes.size(), f.size), 0);
            sendNow(bytes, to, ifindex);
            break;
        case ReplyFault::Kind::Duplicate:
            sendNow(bytes, to, ifindex);
            sendNow(bytes, to, ifindex);
            break;
        }
    }

    // The entry is stored and the sink copied under the lock. The sink then runs outside it, so it
    // may call back into the simulator, for example log().
    void append(SimLogEntry entry) {
        LogSink s;
        {
            std::lock_guard<std::mutex> guard(lock);
            entries.push_back(entry);
            s = sink;
        }
        if (s) {
            s(entry);
        }
    }

    // Handles one received datagram in this order: filter it, check the down time, apply the
    // request loss, check for a malformed header, detect a repeat, then execute the command. It
    // answers through reply() so faults apply, and finally remembers the request for its sender.
    void handleRequest(const uint8_t* d, size_t n, const sockaddr_in& from, int ifindex) {
        // Acknowledgements of other cameras and our own broadcasts are not requests.
        if (n == 0 || d[0] != COMMAND_KEY) {
            return;
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            // During a restart's down time, a request is neither logged, remembered nor answered.
            if (Clock::now() < downUntil) {
                return; // restarting: nothing answers yet
            }
            // restart() runs on a test thread while lastRequest belongs to this thread, so the
            // restart is noticed here through the count and the memory is cleared on this thread.
            if (requestsEpoch != restartCount) {
                // A restarted camera remembers no request.
                lastRequest.clear();
                requestsEpoch = restartCount;
            }
        }
        // A dropped request leaves no log entry and no change to lastRequest, as if it never
        // arrived.
        if (dropRequest(d, n)) {
            return;
        }
        SimLogEntry e;
        e.from = endpoint(from);
        e.datagram.assign(d, d + n);
        // Shorter than a header: logged with no command or id, and neither answered nor
        // remembered.
        if (n < HEADER_SIZE) {
            e.text = "MALFORMED " + std::to_string(n) + " bytes";
            append(std::move(e));
            return;
        }
        const uint64_t sender = (static_cast<uint64_t>(ntohl(from.sin_addr.s_addr)) << 16) | ntohs(from.sin_port);
        // A non-discovery datagram byte-identical to the sender's last one is a resend. It is
        // logged with repeat set, which countRequests skips, and is not executed again. It gets
        // the stored acknowledgement through reply(), so reply faults can strike it again.
        if (get16(d + 2) != DISCOVERY_CMD) {
            auto last = lastRequest.find(sender);
            if (last != lastRequest.end() && last->second.datagram == e.datagram) {
                e.command = get16(d + 2);
                e.requestId = get16(d + 6);
                e.address = last->second.address;
                e.value = last->second.value;
                e.text = "REPEAT " + last->second.text;
                e.repeat = true;
                {
                    std::lock_guard<std::mutex> guard(lock);
                    ++lossStats.repeatsAnswered;
                }
                append(std::move(e));
                // No acknowledgement is resent when the original got none, as with a malformed
                // FORCEIP or one for another MAC.
                if (!last->second.reply.empty()) {
                    reply(last->second.reply, last->second.command, last->second.faultAddress, from, ifindex);
                }
                return;
            }
        }
        const uint8_t flags = d[1];
        const uint16_t code = get16(d + 2);
        const uint16_t id = get16(d + 6);
        const uint8_t* payload = d + HEADER_SIZE;
        // The header's length is trusted only up to the bytes received, so a header claiming more
        // never makes the code read past the datagram.
        const size_t payloadLength = std::min<size_t>(get16(d + 4), n - HEADER_SIZE);
        e.command = code;
        e.requestId = id;
        const uint16_t ackCode = static_cast<uint16_t>(code + 1);
        // A copy, so discovery can redirect its answer to the broadcast address without changing
        // the sender that is remembered.
        sockaddr_in to = from;
        std::optional<uint32_t> faultAddress;
        std::vector<uint8_t> answer;
        // Set inside the FORCEIP case, and for every other command from answer just before
        // sending.
        std::vector<uint8_t> sentAnswer; // what a resend of this request gets
        Executed executed;
        executed.datagram = e.datagram;
        executed.command = code;
        // Stores the log text and the first address and value for a later REPEAT entry. It must
        // run before append, which moves the entry away.
        const auto remember = [&executed](const SimLogEntry& entry) {
            executed.text = entry.text;
            executed.address = entry.address;
            executed.value = entry.value;
        };

        switch (code) {
        case DISCOVERY_CMD: {
            e.text = "DISCOVERY";
            answer = discoveryAck(id);
            if ((flags & FLAG_BROADCAST_ACK) != 0 && cfg.broadcastDiscoveryAck) {
                to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
            }
            remember(e);
            append(std::move(e));
            break;
        }
        case READREG_CMD: {
            // Each address takes 4 bytes, and a remainder of 1 to 3 bytes is ignored. A request
            // without a single whole address gets an INVALID_PARAMETER acknowledgement with no
            // payload.
            const size_t count = payloadLength / 4;
            if (count == 0) {
                e.text = "MALFORMED READREG";
                remember(e);
            append(std::move(e));
                answer = ackHeader(STATUS_INVALID_PARAMETER, ackCode, 0, id);
                break;
            }
            answer = ackHeader(STATUS_SUCCESS, ackCode, static_cast<uint16_t>(4 * count), id);
            for (size_t i = 0; i < count; ++i) {
                const uint32_t address = get32(payload + 4 * i);
                uint32_t value = 0;
                // A foreign device refuses addresses outside its bootstrap. Any device refuses
                // reads that the DeviceDouble fails, for example after failReads.
                const uint16_t refused = cfg.foreignDevice ? foreignAccess(address, false) : STATUS_SUCCESS;
                if (refused != STATUS_SUCCESS || !regs->tryReadRegister(address, value)) {
                    // One refused address marks the whole acknowledgement INVALID_ADDRESS, while
                    // the other addresses still carry their values; the refused one answers 0.
                    put16(&answer[0], STATUS_INVALID_ADDRESS);
                    value = 0;
                }
                put32(&answer[HEADER_SIZE + 4 * i], value);
                // Only the first address and its value go into the log entry.
                if (i == 0) {
                    e.address = address;
                    e.value = value;
                }
            }
            // Reply faults that name an address match on this first address.
            faultAddress = e.address;
            // For example, three addresses starting at 0x80 log as "READREG 0x00000080 (+2)".
            e.text = "READREG " + hex8(e.address) + (count > 1 ? " (+" + std::to_string(count - 1) + ")" : "");
            remember(e);
            append(std::move(e));
            break;
        }
        case WRITEREG_CMD: {
            // Each entry is an address followed by a value, 8 bytes in all.
            const size_t count = payloadLength / 8;
            if (count == 0) {
                e.text = "MALFORMED WRITEREG";
                remember(e);
            append(std::move(e));
                // Even a malformed WRITEREG acknowledgement carries the 4-byte payload, with an
                // index of 0.
                answer = ackHeader(STATUS_INVALID_PARAMETER, ackCode, 4, id);
                break;
            }
            // A device stops at the first register it refuses; the index tells how many were written.
            // While another host controls it, it writes nothing.
            const bool denied = deniedTo(sender);
            // While the sender is denied, refused starts as ACCESS_DENIED and is never reset, so
            // the loop breaks before the first write.
            uint16_t refused = denied ? STATUS_ACCESS_DENIED : STATUS_SUCCESS;
            size_t written = 0;
            for (size_t i = 0; i < count; ++i) {
                const uint32_t address = get32(payload + 8 * i);
                const uint32_t value = get32(payload + 8 * i + 4);
                if (i == 0) {
                    e.address = address;
                    e.value = value;
                }
                if (!denied) {
                    refused = cfg.foreignDevice ? foreignAccess(address, true) : STATUS_SUCCESS;
                }
                if (refused != STATUS_SUCCESS) {
                    break;
                }
                // The outcome of writeRegister is not checked; the index counts every register the
                // loop reached.
                regs->writeRegister(address, value);
                // Applies the side effects of the control owner, host port and stream switch
                // registers.
                registerWritten(address, value, from);
                ++written;
            }
            faultAddress = e.address;
            e.text = "WRITEREG " + hex8(e.address) + " = " + hex8(e.value) +
                     (count > 1 ? " (+" + std::to_string(count - 1) + ")" : "") +
                     (denied ? " DENIED" : refused != STATUS_SUCCESS ? " refused" : "");
            remember(e);
            append(std::move(e));
            // For example, a write of three registers whose second one is read-only writes 1
            // register, answers WRITE_PROTECT, and puts index 1 in bytes 10 and 11.
            answer = ackHeader(refused, ackCode, 4, id);
            put16(&answer[10], static_cast<uint16_t>(written));
            break;
        }
        case FORCEIP_CMD: {
            // Checked against the whole datagram size, not against the payload length in the
            // header.
            if (n < FORCEIP_CMD_SIZE) {
                e.text = "MALFORMED FORCEIP";
                remember(e);
            append(std::move(e));
                break;
            }
            uint64_t mac = 0;
            // The target MAC sits big-endian in bytes 10 to 15. Only a request carrying this
            // camera's MAC changes anything; others are logged and get no answer.
            for (size_t i = 10; i < 16; ++i) {
                mac = (mac << 8) | d[i];
            }
            if (mac != cfg.mac) {
                char text[64];
                std::snprintf(text, sizeof text, "FORCEIP ignored, MAC %012llx", static_cast<unsigned long long>(mac));
                e.text = text;
                remember(e);
            append(std::move(e));
                break;
            }
            // The new address, mask and gateway are read from offsets 28, 44 and 60.
            const uint32_t newIp = get32(d + 28);
            const uint32_t newMask = get32(d + 44);
            const uint32_t newGateway = get32(d + 60);
            ForceIpHook hook;
            {
                std::lock_guard<std::mutex> guard(lock);
                // Changed under the lock because the currentIp family of methods and discovery
                // acknowledgements read these values.
                ip = newIp;
                mask = newMask;
                gateway = newGateway;
                hook = forceIpHook;
            }
            e.text = "FORCEIP " + ipText(newIp) + " " + ipText(newMask) + " " + ipText(newGateway);
            remember(e);
            append(std::move(e));
            // Answer first, then move the adapter: the host waits only briefly for the answer.
            sentAnswer = ackHeader(STATUS_SUCCESS, ackCode, 0, id);
            // faultAddress is unset here, so only faults without an address can strike this
            // answer. answer stays empty, so the shared send after the switch is skipped.
            reply(sentAnswer, code, faultAddress, to, ifindex);
            if (hook) {
                // The hook runs only after the answer was handed to reply, and outside the lock.
                hook(ipText(newIp), ipText(newMask), ipText(newGateway));
            }
            break;
        }
        case WRITEMEM_CMD: {
            // The payload must at least hold the 4-byte target address.
            if (payloadLength < 4) {
                e.text = "MALFORMED WRITEMEM";
                remember(e);
            append(std::move(e));
                answer = ackHeader(STATUS_INVALID_PARAMETER, ackCode, WRITEMEM_ACK_PAYLOAD, id);
                break;
            }
            const uint32_t address = get32(payload);
            const size_t length = payloadLength - 4;
            // A foreign device stores no memory at all and refuses every WRITEMEM.
            if (cfg.foreignDevice) {
                e.address = address;
                e.value = static_cast<uint32_t>(length);
                e.text = "WRITEMEM " + hex8(address) + " +" + std::to_string(length) + " refused";
                faultAddress = address;
                remember(e);
                append(std::move(e));
                answer = ackHeader(STATUS_INVALID_ADDRESS, ackCode, WRITEMEM_ACK_PAYLOAD, id);
                break;
            }
            if (deniedTo(sender)) {
                e.address = address;
                e.value = static_cast<uint32_t>(length);
                e.text = "WRITEMEM " + hex8(address) + " +" + std::to_string(length) + " DENIED";
                faultAddress = address;
                remember(e);
                append(std::move(e));
                answer = ackHeader(STATUS_ACCESS_DENIED, ackCode, WRITEMEM_ACK_PAYLOAD, id);
                break;
            }
            MemoryWrite write{id, address, length};
            WriteMemHook hook;
            {
                std::lock_guard<std::mutex> guard(lock);
                // Stored byte by byte, so one write may cross pages: address 4094 with 4 bytes
                // fills the last two bytes of page 0 and the first two of page 1.
                for (size_t i = 0; i < length; ++i) {
                    const uint32_t a = address + static_cast<uint32_t>(i);
                    auto& page = pages[a / MEMORY_PAGE];
                    if (page.empty()) {
                        page.assign(MEMORY_PAGE, 0);
                    }
                    page[a % MEMORY_PAGE] = payload[4 + i];
                }
                memWrites.push_back(write);
                hook = writeMemHook;
            }
            e.address = address;
            e.value = static_cast<uint32_t>(length);
            e.text = "WRITEMEM " + hex8(address) + " +" + std::to_string(length);
            faultAddress = address;
            remember(e);
            append(std::move(e));
            if (hook) {
                // Runs outside the lock and before the acknowledgement goes out, so the test sees
                // the write before the host sees its answer.
                hook(write);
            }
            answer = ackHeader(STATUS_SUCCESS, ackCode, WRITEMEM_ACK_PAYLOAD, id);
            // The index reports the byte count, cut to 16 bits.
            put16(&answer[10], static_cast<uint16_t>(length));
            break;
        }
        default: {
            char text[32];
            std::snprintf(text, sizeof text, "UNKNOWN 0x%04X", code);
            e.text = text;
            remember(e);
            append(std::move(e));
            // Every unknown command gets NOT_IMPLEMENTED with its code plus one, and it is still
            // remembered for repeats.
            answer = ackHeader(STATUS_NOT_IMPLEMENTED, ackCode, 0, id);
            break;
        }
        }
        // answer is empty only for FORCEIP, which answers inside its own case, and for its
        // malformed and other-MAC forms.
        if (!answer.empty()) {
            sentAnswer = answer;
            reply(std::move(answer), code, faultAddress, to, ifindex);
        }
        // Every non-discovery request that gets this far replaces its sender's memory, malformed
        // ones included. Only an exact resend of the sender's latest request therefore counts as a
        // repeat.
        if (code != DISCOVERY_CMD) {
            executed.reply = std::move(sentAnswer);
            executed.faultAddress = faultAddress;
            lastRequest[sender] = std::move(executed);
        }
    }

    // Another host's write while one controls the camera (a GigE Vision device refuses it).
    bool deniedTo(uint64_t sender) {
        // Only WRITEREG and WRITEMEM ask this question, so reads are never denied.
        std::lock_guard<std::mutex> guard(lock);
        return cfg.enforceControl && controlTaken && controller != sender;
    }

    void registerWritten(uint32_t address, uint32_t value, const sockaddr_in& from) {
        {
            std::lock_guard<std::mutex> guard(lock);
            switch (address) {
            // Bit 0 takes control for the writer and clearing it releases control. While control
            // is held with enforceControl, other hosts' writes are denied before they reach this
            // point, so they cannot take control away.
            case CONTROL_OWNER_REGISTER:
                controlTaken = (value & 1) != 0;
                controller =
                    controlTaken ? (static_cast<uint64_t>(ntohl(from.sin_addr.s_addr)) << 16) | ntohs(from.sin_port) : 0;
                break;
            // The stream goes to the writing host's address, at the port given by the low 16 bits
            // of the value.
            case HOST_PORT_REGISTER:
                hostPort = static_cast<uint16_t>(value);
                hostIp = ntohl(from.sin_addr.s_addr);
                break;
            case STREAM_ENABLE_REGISTER: {
                const bool on = (value & 1) != 0;
                // Only a change from off to on starts a session; writing 1 again while the stream
                // is on does not.
                if (on && !streamEnabled && honourStreamSwitch) {
                    newSessionLocked(); // a switch-on begins a new session (a camera that heeds the switch)
                }
                streamEnabled = on;
                break;
            }
            default:
                // Other registers return early and wake no one.
                return;
            }
        }
        // Wakes the stream thread, which may now be able to send or may have to stop.
        streamCv.notify_all();
    }

    // A new stream session: its generator from the session factory, when one is set. Under the lock.
    void newSessionLocked() {
        // These counters restart with every session, even when no factory is set.
        sessionFirstSent.reset();
        stats.sessionPackets = 0;
        if (!sessionFactory) {
            return;
        }
        // A session from the factory always streams generator output without recording it. The
        // factory gets 0 for the first session, then 1, 2 and so on.
        source = Source::Generator;
        data.reset();
        generator = sessionFactory(sessionCount++);
        record = false;
    }

    // Snapshots the current address, mask and gateway under the lock, so a FORCEIP on another
    // thread cannot show half of a change. Every field not written below stays zero.
    std::vector<uint8_t> discoveryAck(uint16_t id) {
        uint32_t curIp, curMask, curGateway;
        {
            std::lock_guard<std::mutex> guard(lock);
            curIp = ip;
            curMask = mask;
            curGateway = gateway;
        }
        std::vector<uint8_t> a =
            ackHeader(STATUS_SUCCESS, DISCOVERY_CMD + 1, static_cast<uint16_t>(DISCOVERY_ACK_SIZE - HEADER_SIZE), id);
        put16(&a[8], 2);            // version 2.0
        put32(&a[12], 0x80000000u); // a transmitter, big-endian registers
        // The MAC is split the same way as in the bootstrap registers: 16 bits at offset 18, then
        // 32 bits at offset 20.
        put16(&a[18], static_cast<uint16_t>(cfg.mac >> 32));
        put32(&a[20], static_cast<uint32_t>(cfg.mac));
        put32(&a[24], 0x80000007u); // address options: persistent, DHCP, link-local
        put32(&a[28], 0x00000005u); // current: persistent
        put32(&a[44], curIp);
        put32(&a[60], curMask);
        put32(&a[76], curGateway);
        putText(&a[80], cfg.manufacturer, 32);
        putText(&a[112], cfg.model, 32);
        putText(&a[144], cfg.deviceVersion, 32);
        putText(&a[176], cfg.foreignDevice ? "GigE Vision device simulator" : "Quelnor camera simulator", 48);
        putText(&a[224], cfg.serial, 16);
        putText(&a[240], cfg.userName, 16);
        return a;
    }

    // ---- stream ----

    enum class Source { None, Bytes, Pattern, Generator };

    // The stream may send only while the stream switch is on or ignored, a host port has been
    // written, and no restart is in progress. Beyond that, a pattern or generator never runs out;
    // byte data does once it is sent, not looping and nothing is held.
    bool canStreamLocked() const {
        if ((!streamEnabled && honourStreamSwitch) || hostPort == 0 || Clock::now() < downUntil) {
            return false;
        }
        switch (source) {
        case Source::Pattern:
        case Source::Generator:
            return true;
        case Source::Bytes:
            return data && !data->empty() && (loop || position < data->size() || held.has_value());
        default:
            return false;
        }
    }

    // Every datagram of the current block carries blockId. The payload is copied after the 8-byte
    // header, and a null payload leaves it zeroed.
    std::vector<uint8_t> gvsp(uint16_t status, uint8_t format, uint32_t packetId, const uint8_t* payload,
                              size_t length) {
        std::vector<uint8_t> out(GVSP_HEADER_SIZE + length, 0);
        put16(&out[0], status);
        put16(&out[2], blockId);
        out[4] = format;
        out[5] = static_cast<uint8_t>(packetId >> 16);
        out[6] = static_cast<uint8_t>(packetId >> 8);
        out[7] = static_cast<uint8_t>(packetId);
        if (length > 0 && payload != nullptr) {
            std::memcpy(&out[GVSP_HEADER_SIZE], payload, length);
        }
        return out;
    }

    struct Outgoing {
        std::vector<uint8_t> bytes;
        bool valid; // a correct receiver takes its payload
    };

    // Appends the datagrams of the next payload packet (with its faults) to out. Under the lock.
    void nextPacketLocked(std::vector<Outgoing>& out) {
        std::vector<uint8_t> payload;
        // Payload sizes are used in turn: with {100, 200} the packets are 100, 200, 100 and so on
        // bytes, and the last byte-data packet may be shorter.
        const size_t payloadSize = payloadSizes[sizeIndex % payloadSizes.size()];
        ++sizeIndex;
        if (source == Source::Pattern) {
            payload.resize(payloadSize);
            const uint32_t id = nextPacketId;
            for (size_t i = 0; i < payloadSize; ++i) {
                // The first four bytes hold the packet id, least significant byte first; the rest
                // hold the low byte of id + i. For example, id 0x102 gives 02 01 00 00 06 07 and
                // so on.
                payload[i] = i < 4 ? static_cast<uint8_t>(id >> (8 * i)) : static_cast<uint8_t>(id + i);
            }
        } else if (source == Source::Generator) {
            payload.resize(payloadSize);
            // The generator fills at most payloadSize bytes and returns how many it wrote, and the
            // payload is cut to that count.
            payload.resize(generator(payload.data(), payloadSize));
        } else {
            // At the end of non-looping data this only flushes a held packet and uses up no packet
            // id.
            if (position >= data->size()) {
                if (!loop) {
                    flushHeldLocked(out);
                    return;
                }
                position = 0;
            }
            const size_t n = std::min(payloadSize, data->size() - position);
            payload.assign(data->begin() + static_cast<std::ptrdiff_t>(position),
                           data->begin() + static_cast<std::ptrdiff_t>(position + n));
            position += n;
        }
        const uint32_t id = nextPacketId;
        nextPacketId = (nextPacketId + 1) & PACKET_ID_MASK;
        if (nextPacketId == 0) {
            nextPacketId = 1;
        }
        stats.lastPacketId = id;
        ++stats.sessionPackets;
        // Time of the session's first packet; newSessionLocked resets it.
        if (!sessionFirstSent) {
            sessionFirstSent = Clock::now();
        }

        // A leader with packet id 0 opens each block. It is marked invalid so its bytes never
        // count as delivered data.
        if (faultsOf.leaderTrailerEvery > 0 && packetsInBlock == 0) {
            uint8_t leader[LEADER_PAYLOAD] = {};
            out.push_back({gvsp(STATUS_SUCCESS, GVSP_LEADER, 0, leader, sizeof leader), false});
        }
        // A lost id still uses up its packet id and its place in the block; only its datagram is
        // missing.
        if (faultsOf.lost.count(id) != 0) {
            ++stats.packetsLost;
        } else {
            const bool bad = faultsOf.badStatus.count(id) != 0;
            std::vector<uint8_t> datagram =
                gvsp(bad ? STATUS_STREAM_ERROR : STATUS_SUCCESS, GVSP_PAYLOAD, id, payload.data(), payload.size());
            bool valid = !bad;
            if (faultsOf.truncated.count(id) != 0) {
                datagram.resize(TRUNCATED_DATAGRAM);
                valid = false;
            } else if (faultsOf.oversized.count(id) != 0) {
                // Padded with 0xEE up to oversizedBytes; a datagram that is already longer stays
                // as it is.
                datagram.resize(std::max(datagram.size(), faultsOf.oversizedBytes), 0xEE);
                valid = false;
            }
            // Counted as sent even when truncated, oversized, bad or held back for reordering.
            ++stats.packetsSent;
            stats.payloadBytesSent += payload.size();
            const int copies = faultsOf.duplicated.count(id) != 0 ? 2 : 1;
            std::vector<Outgoing> these;
            for (int i = 0; i < copies; ++i) {
                // A correct receiver takes a packet once.
                these.push_back({datagram, valid && i == 0});
            }
            // A packet is held only if none is held yet. A second reordered id that comes while
            // one is held goes out normally and pushes the held one out after it.
            if (faultsOf.reordered.count(id) != 0 && !held) {
                held = std::move(these);
            } else {
                for (Outgoing& o : these) {
                    out.push_back(std::move(o));
                }
                // Sent after a newer packet: late, so a correct receiver refuses it.
                if (held) {
                    for (Outgoing& o : *held) {
                        o.valid = false;
                    }
                }
                flushHeldLocked(out);
            }
        }
        // After leaderTrailerEvery payload packets, lost ones included, a trailer ends the block
        // and blockId moves on, wrapping at 16 bits.
        if (faultsOf.leaderTrailerEvery > 0 && ++packetsInBlock == faultsOf.leaderTrailerEvery) {
            uint8_t trailer[TRAILER_PAYLOAD] = {};
            out.push_back({gvsp(STATUS_SUCCESS, GVSP_TRAILER, 0, trailer, sizeof trailer), false});
            packetsInBlock = 0;
            ++blockId;
        }
        // The last chunk of non-looping data also releases a held packet at once, so it does not
        // wait for another call.
        if (source == Source::Bytes && !loop && position >= data->size()) {
            flushHeldLocked(out);
        }
    }

    void flushHeldLocked(std::vector<Outgoing>& out) {
        if (held) {
            for (Outgoing& o : *held) {
                out.push_back(std::move(o));
            }
            held.reset();
        }
    }

    // Each pass waits until it may stream, works out how many packets pacing allows, builds them
    // under the lock, records the valid payloads, and sends the batch under sendMutex alone.
    void streamLoop() {
        bool wasStreaming = false;
        Clock::time_point epoch;
        uint64_t bytesSinceEpoch = 0;
        std::vector<Outgoing> batch;
        while (!stopping.load()) {
            sockaddr_in to;
            // Held from building a batch to its send: whoever takes it after changing the session knows
            // that nothing built before the change is still to leave.
            std::unique_lock<std::mutex> sending(sendMutex);
            {
                std::unique_lock<std::mutex> guard(lock);
                // Wakes on a notify, or after 50 ms to look at stopping again.
                streamCv.wait_for(guard, std::chrono::milliseconds(IDLE_POLL_MS),
                                  [this] { return stopping.load() || canStreamLocked(); });
                if (stopping.load()) {
                    break;
                }
                if (!canStreamLocked()) {
                    // Byte data has fully left, with nothing held either; streamStats reports it
                    // as done.
                    if (source == Source::Bytes && !loop && data && position >= data->size() && !held) {
                        stats.sourceDone = true;
                    }
                    // Pacing starts a fresh epoch when streaming resumes, so a pause earns no
                    // catch-up burst.
                    wasStreaming = false;
                    continue;
                }
                if (!wasStreaming) {
                    wasStreaming = true;
                    epoch = Clock::now();
                    bytesSinceEpoch = 0;
                }
                size_t packets = SEND_BATCH;
                // rate is payload bytes per second; 0 or less sends full batches as fast as the
                // loop runs.
                if (rate > 0) {
                    const double elapsed = std::chrono::duration<double>(Clock::now() - epoch).count();
                    const double allowed = rate * elapsed - static_cast<double>(bytesSinceEpoch);
                    const double perPacket = static_cast<double>(payloadSizes[sizeIndex % payloadSizes.size()]);
                    // For example, 1,000,000 B/s with 1000-byte packets gives a 1000-byte burst;
                    // 100 MB/s would give 100,000 bytes, capped at 32 packets, that is 32,000.
                    const double burst =
                        std::clamp(rate * PACE_BURST_SECONDS, perPacket, perPacket * static_cast<double>(SEND_BATCH));
                    if (allowed < burst) {
                        const double waitSeconds = (burst - allowed) / rate;
                        guard.unlock();
                        sending.unlock();
                        // Sleeps at most 50 ms so that stopping and configuration changes are seen
                        // soon; the pass is then worked out again from scratch.
                        std::this_thread::sleep_for(std::chrono::duration<double>(std::min(waitSeconds, 0.05)));
                        continue;
                    }
                    // Only whole packets are allowed; the leftover budget carries over through
                    // bytesSinceEpoch.
                    packets = std::min(packets, static_cast<size_t>(allowed / perPacket));
                }
                to = socketAddress(hostIp, hostPort);
                batch.clear();
                // canStreamLocked is checked before each packet because byte data can run out in
                // the middle of a batch.
                for (size_t i = 0; i < packets && canStreamLocked(); ++i) {
                    const uint64_t before = stats.payloadBytesSent;
                    nextPacketLocked(batch);
                    bytesSinceEpoch += stats.payloadBytesSent - before;
                    // A call that added no payload at the end of non-looping data only flushed
                    // held packets, so filling stops.
                    if (stats.payloadBytesSent == before && source == Source::Bytes && !loop &&
                        position >= data->size()) {
                        break;
                    }
                }
                // Only datagrams a correct receiver takes add their payload, without the 8-byte
                // header, so delivered is what that receiver should reassemble.
                if (record) {
                    for (const Outgoing& o : batch) {
                        if (o.valid) {
                            delivered.insert(delivered.end(), o.bytes.begin() + GVSP_HEADER_SIZE, o.bytes.end());
                        }
                    }
                }
            }
            // Sent outside lock but still under sendMutex, which a session change waits on.
            sendBatch(batch, to);
        }
    }

    // Sends in chunks of SEND_BATCH, moving past however many sendmmsg accepted. A call that sent
    // nothing is retried after EINTR; otherwise one datagram is skipped and counted as an error.
    void sendBatch(const std::vector<Outgoing>& batch, sockaddr_in to) {
        size_t done = 0;
        uint64_t errors = 0;
        while (done < batch.size()) {
            const size_t count = std::min(batch.size() - done, SEND_BATCH);
            mmsghdr messages[SEND_BATCH];
            iovec iov[SEND_BATCH];
            std::memset(messages, 0, sizeof messages);
            for (size_t i = 0; i < count; ++i) {
                iov[i].iov_base = const_cast<uint8_t*>(batch[done + i].bytes.data());
                iov[i].iov_len = batch[done + i].bytes.size();
                messages[i].msg_hdr.msg_name = &to;
                messages[i].msg_hdr.msg_namelen = sizeof to;
                messages[i].msg_hdr.msg_iov = &iov[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            int sent = ::sendmmsg(streamFd, messages, static_cast<unsigned>(count), 0);
            if (sent <= 0) {
                if (sent < 0 && errno == EINTR) {
                    continue;
                }
                // A refused datagram (the receiver's port unreachable, no buffer): skip it.
                ++errors;
                ++done;
                continue;
            }
            done += static_cast<size_t>(sent);
        }
        std::lock_guard<std::mutex> guard(lock);
        // A datagram counts as sent unless it was skipped after an error.
        stats.datagramsSent += batch.size() - errors;
        stats.sendErrors += errors;
    }

    // ---- state ----
    EthCameraSimConfig cfg;
    // Holds the register values behind READREG and WRITEREG. Its own lock makes it usable from the
    // control thread and the test thread alike.
    std::unique_ptr<DeviceDouble> regs;
    std::map<uint32_t, bool> bootstrap; // a foreign device's registers: writable or not

    mutable std::mutex lock;
    // Taken before lock whenever both are held, so the stream thread and a session change cannot
    // deadlock.
    std::mutex sendMutex; // the stream thread's, from building a batch to sending it (taken before `lock`)
    std::condition_variable streamCv;
    uint32_t ip = 0;
    uint32_t mask = 0;
    uint32_t gateway = 0;
    bool controlTaken = false;
    bool streamEnabled = false;
    // When false, the stream runs without the stream enable register being set, and a switch-on
    // starts no session.
    bool honourStreamSwitch = true;
    uint64_t controller = 0; // address and port of the controlling host, while controlTaken
    uint16_t hostPort = 0;
    uint32_t hostIp = 0;
    uint16_t streamPort = 0;

    Source source = Source::None;
    // Shared and const, so a new setStreamData replaces the whole buffer instead of changing bytes
    // in place.
    std::shared_ptr<const std::vector<uint8_t>> data;
    StreamGenerator generator;
    bool loop = false;
    size_t position = 0;
    double rate = 0;
    // Never empty, because setPayloadSizes rejects an empty list; nextPacketLocked indexes it with
    // a modulo.
    std::vector<size_t> payloadSizes{DEFAULT_PAYLOAD_SIZE};
    size_t sizeIndex = 0;
    StreamFaults faultsOf;
    // Starts true, so byte data streams are recorded. Patterns, generators and factory sessions
    // turn it off.
    bool record = true;
    std::vector<uint8_t> delivered;
    StreamStats stats;
    uint32_t nextPacketId = 1;
    uint16_t blockId = 1;
    std::function<StreamGenerator(uint32_t)> sessionFactory;
    uint32_t sessionCount = 0;
    std::optional<Clock::time_point> sessionFirstSent;
    // Requests are ignored and the stream pauses until this time.
    Clock::time_point downUntil{};
    uint64_t restartCount = 0;
    uint64_t requestsEpoch = 0; // control thread only: the restart count lastRequest belongs to
    uint32_t packetsInBlock = 0;
    std::optional<std::vector<Outgoing>> held;

    std::map<uint32_t, std::vector<uint8_t>> pages;
    std::vector<MemoryWrite> memWrites;
    std::vector<ReplyFault> faults;
    ForceIpHook forceIpHook;
    WriteMemHook writeMemHook;
    LogSink sink;
    std::vector<SimLogEntry> entries;

    uint32_t boundIp = 0; // host order; 0 when bound to every address
    int controlFd = -1;
    int streamFd = -1;
    int wakeFd = -1;
    std::thread controlThread;
    std::thread streamThread;
    std::atomic<bool> stopping{false};
    bool running = false;
    EthCameraSim* owner = nullptr;
    // Requests (discovery left out) taken off the socket and dealt with, by the address they were sent to
    // and the port they came from.
    std::map<std::pair<uint32_t, uint16_t>, uint64_t> handledTo;
    std::function<Clock::time_point()> timeSource; // for Late replies; empty: the steady clock
    std::vector<Scheduled> scheduled; // Late replies not yet sent
    std::vector<Scheduled> heldReplies; // UntilNext replies; control thread only
    std::map<uint64_t, Executed> lastRequest; // control thread only; by sender address and port
    // Loss settings; replaced as a whole by setControlLoss.
    ControlLoss loss;
    // splitmix64 state; reseeded from ControlLoss::seed.
    uint64_t lossState = 1;
    std::map<uint16_t, int> dropsById; // datagrams dropped so far of each request id
    // Counts of dropped requests, dropped replies and answered repeats, read by controlLossStats.
    ControlLossStats lossStats;
};

// ---------------------------------------------------------------------------------------------

EthCameraSim::EthCameraSim(EthCameraSimConfig config) : impl(std::make_unique<Impl>(std::move(config))) {
    // Impl passes its owner to SimulatedExchangeClock in start and stop, so the owner must be set
    // before start can be called.
    impl->owner = this;
}

EthCameraSim::~EthCameraSim() = default;

void EthCameraSim::start() { impl->start(); }

void EthCameraSim::stop() { impl->stop(); }

const EthCameraSimConfig& EthCameraSim::config() const { return impl->cfg; }

CameraDescription EthCameraSim::description(const std::string& localIp) const {
    CameraDescription d;
    d.serialNumber = impl->cfg.serial;
    d.productName = impl->cfg.model;
    d.manufacturer = impl->cfg.manufacturer;
    d.vendorId = 1205;
    d.productId = 1;
    d.interfaceType = INTERFACE_ETH;
    // Holds the camera's current address, then the local address the caller gives, then the
    // current mask and gateway.
    d.ipAddresses = {currentIp(), localIp, currentMask(), currentGateway()};
    d.macAddress = impl->cfg.mac;
    d.firmwareVersion = impl->cfg.deviceVersion;
    return d;
}

DeviceDouble& EthCameraSim::registers() { return *impl->regs; }

bool EthCameraSim::controlTaken() const {
    std::lock_guard<std::mutex> guard(impl->lock);
    return impl->controlTaken;
}

std::string EthCameraSim::controller() const {
    std::lock_guard<std::mutex> guard(impl->lock);
    if (!impl->controlTaken) {
        return "";
    }
    return ipText(static_cast<uint32_t>(impl->controller >> 16)) + ":" + std::to_string(impl->controller & 0xFFFF);
}

bool EthCameraSim::streamOn() const {
    std::lock_guard<std::mutex> guard(impl->lock);
    return impl->streamEnabled;
}

uint16_t EthCameraSim::hostStreamPort() const {
    std::lock_guard<std::mutex> guard(impl->lock);
    return impl->hostPort;
}

std::string EthCameraSim::hostAddress() const {
    std::lock_guard<std::mutex> guard(impl->lock);
    return ipText(impl->hostIp);
}

uint16_t EthCameraSim::streamSourcePort() const {
    std::lock_guard<std::mutex> guard(impl->lock);
    return impl->streamPort;
}

std::string EthCameraSim::currentIp() const {
    std::lock_guard<std::mutex> guard(impl->lock);
    return ipText(impl->ip);
}

std::string EthCameraSim::currentMask() const {
    std::lock_guard<std::mutex> guard(impl->lock);
    return ipText(impl->mask);
}

std::string EthCameraSim::currentGateway() const {
    std::lock_guard<std::mutex> guard(impl->lock);
    return ipText(impl->gateway);
}

// Restarts the data from its first byte and clears sourceDone. Packet ids, the recording setting
// and the delivered bytes are left as they are.
void EthCameraSim::setStreamData(std::vector<uint8_t> bytes, bool loop) {
    {
        std::lock_guard<std::mutex> guard(impl->lock);
        impl->source = Impl::Source::Bytes;
        impl->data = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
        impl->loop = loop;
        impl->position = 0;
        impl->stats.sourceDone = false;
    }
    impl->streamCv.notify_all();
}

void EthCameraSim::setStreamWords(const std::vector<uint16_t>& words, bool loop) {
    setStreamData(toBytes(words), loop);
}

void EthCameraSim::setStreamFile(const std::string& rawPath, bool loop) {
    setStreamData(loadEvt3RawFile(rawPath).data, loop);
}

// Recording is turned off, so expectedDelivery keeps only what was recorded before.
void EthCameraSim::setStreamPattern() {
    {
        std::lock_guard<std::mutex> guard(impl->lock);
        impl->source = Impl::Source::Pattern;
        impl->data.reset();
        impl->record = false;
        impl->stats.sourceDone = false;
    }
    impl->streamCv.notify_all();
}

void EthCameraSim::setStreamGenerator(StreamGenerator generator) {
    {
        std::lock_guard<std::mutex> guard(impl->lock);
        impl->source = Impl::Source::Generator;
        impl->data.reset();
        impl->generator = std::move(generator);
        impl->record = false;
        impl->stats.sourceDone = false;
    }
    impl->streamCv.notify_all();
}

// Applies from the next stream pass; the pacing epoch restarts only when streaming resumes.
void EthCameraSim::setStreamRate(double payloadBytesPerSecond) {
    std::lock_guard<std::mutex> guard(impl->lock);
    impl->rate = payloadBytesPerSecond;
}

void EthCameraSim::setPayloadSize(size_t bytes) { setPayloadSizes({bytes}); }

// Every size is checked before anything changes, so a rejected list leaves the old one in place.
void EthCameraSim::setPayloadSizes(std::vector<size_t> sizes) {
    if (sizes.empty()) {
        throw std::invalid_argument("EthCameraSim: no payload size");
    }
    for (size_t bytes : sizes) {
        if (bytes == 0 || bytes > MAX_PAYLOAD) {
            throw std::invalid_argument("EthCameraSim: payload sizes must be 1 .. 1406");
        }
    }
    std::lock_guard<std::mutex> guard(impl->lock);
    impl->payloadSizes = std::move(sizes);
    // The new list starts at its first size.
    impl->sizeIndex = 0;
}

void EthCameraSim::setStreamFaults(StreamFaults faults) {
    std::lock_guard<std::mutex> guard(impl->lock);
    // Applies from the next packet built.
    impl->faultsOf = std::move(faults);
}

void EthCameraSim::setRecordDelivery(bool record) {
    std::lock_guard<std::mutex> guard(impl->lock);
    impl->record = record;
}

std::vector<uint8_t> EthCameraSim::expectedDelivery() const {
    std::lock_guard<std::mutex> guard(impl->lock);
    return impl->delivered;
}

StreamStats EthCameraSim::streamStats() const {
    std::lock_guard<std::mutex> guard(impl->lock);
    return impl->stats;
}

// Starts the stream over with ids from 1, an empty recording and zeroed stats. blockId, the source
// kind and the session count are left as they are.
void EthCameraSim::rewindStream() {
    {
        std::lock_guard<std::mutex> guard(impl->lock);
        impl->position = 0;
        impl->nextPacketId = 1;
        impl->sizeIndex = 0;
        impl->packetsInBlock = 0;
        impl->held.reset();
        impl->delivered.clear();
        impl->stats = StreamStats{};
    }
    impl->streamCv.notify_all();
}

void EthCameraSim::setNextPacketId(uint32_t id) {
    std::lock_guard<std::mutex> guard(impl->lock);
    // Only the low 24 bits are kept, matching the packet id field.
    impl->nextPacketId = id & PACKET_ID_MASK;
}

void EthCameraSim::setStreamSessions(std::function<StreamGenerator(uint32_t session)> factory) {
    {
        std::lock_guard<std::mutex> guard(impl->lock);
        impl->sessionFactory = std::move(factory);
        // Starts a first session at once if the stream is already allowed to run.
        if (impl->streamEnabled || !impl->honourStreamSwitch) {
            impl->newSessionLocked();
        }
    }
    impl->streamCv.notify_all();
}

void EthCameraSim::beginStreamSession() {
    {
        std::lock_guard<std::mutex> guard(impl->lock);
        impl->newSessionLocked();
    }
    impl->streamCv.notify_all();
    // Taking sendMutex waits until any batch built before the change has been sent, so every
    // datagram after this returns belongs to the new session.
    std::lock_guard<std::mutex> sent(impl->sendMutex);
}

uint32_t EthCameraSim::streamSessions() const {
    std::lock_guard<std::mutex> guard(impl->lock);
    return impl->sessionCount;
}

std::optional<std::chrono::steady_clock::time_point> EthCameraSim::sessionFirstPacketTime() const {
    std::lock_guard<std::mutex> guard(impl->lock);
    return impl->sessionFirstSent;
}

void EthCameraSim::setStreamSwitchHonoured(bool honoured) {
    {
        std::lock_guard<std::mutex> guard(impl->lock);
        impl->honourStreamSwitch = honoured;
    }
    impl->streamCv.notify_all();
}

// Every restart releases control and empties the sender memory on the next request. A power-on
// restart also forgets the host port and turns the stream off. For the down time, requests go
// unanswered and the stream pauses.
void EthCameraSim::restart(RestartKind kind, std::chrono::milliseconds down) {
    const bool powerOn = kind == RestartKind::PowerOn;
    // Poked directly, so the change does not appear in the DeviceDouble's access log.
    impl->regs->poke(CONTROL_OWNER_REGISTER, 0);
    if (powerOn) {
        impl->regs->poke(HOST_PORT_REGISTER, 0);
        impl->regs->poke(STREAM_ENABLE_REGISTER, 0);
    }
    {
        std::lock_guard<std::mutex> guard(impl->lock);
        impl->controlTaken = false;
        impl->controller = 0;
        if (powerOn) {
            impl->hostPort = 0;
            impl->hostIp = 0;
            impl->streamEnabled = false;
        }
        impl->nextPacketId = 1;
        impl->blockId = 1;
        impl->packetsInBlock = 0;
        impl->position = 0;
        impl->sizeIndex = 0;
        impl->held.reset();
        // Both threads compare against this time, and canStreamLocked stays false until then.
        impl->downUntil = Clock::now() + down;
        // The control thread sees the changed count and clears its memory of past requests.
        ++impl->restartCount;
        // After a power-on restart streamEnabled is already false here, so only a warm restart
        // with the stream on starts a new session.
        if (impl->streamEnabled) {
            impl->newSessionLocked();
        }
    }
    impl->streamCv.notify_all();
    // Wakes the control loop so it computes its next timeout against the new state.
    impl->wake();
    // Returns only after any batch built before the restart has left.
    std::lock_guard<std::mutex> sent(impl->sendMutex);
}

// Bytes never written read as 0; no pages are created by reading.
std::vector<uint8_t> EthCameraSim::readMemory(uint32_t address, size_t length) const {
    std::lock_guard<std::mutex> guard(impl->lock);
    std::vector<uint8_t> out(length, 0);
    for (size_t i = 0; i < length; ++i) {
        const uint32_t a = address + static_cast<uint32_t>(i);
        auto it = impl->pages.find(a / MEMORY_PAGE);
        if (it != impl->pages.end()) {
            out[i] = it->second[a % MEMORY_PAGE];
        }
    }
    return out;
}

std::vector<MemoryWrite> EthCameraSim::memoryWrites() const {
    std::lock_guard<std::mutex> guard(impl->lock);
    return impl->memWrites;
}

void EthCameraSim::addReplyFault(ReplyFault fault) {
    std::lock_guard<std::mutex> guard(impl->lock);
    impl->faults.push_back(fault);
}

void EthCameraSim::clearReplyFaults() {
    std::lock_guard<std::mutex> guard(impl->lock);
    impl->faults.clear();
}

void EthCameraSim::setControlLoss(ControlLoss loss) {
    std::lock_guard<std::mutex> guard(impl->lock);
    impl->loss = loss;
    // Reseeding and clearing the caps make the same ControlLoss give the same drops from here on;
    // lossStats keeps its counts.
    impl->lossState = loss.seed;
    impl->dropsById.clear();
}

ControlLossStats EthCameraSim::controlLossStats() const {
    std::lock_guard<std::mutex> guard(impl->lock);
    return impl->lossStats;
}

void EthCameraSim::setForceIpHook(ForceIpHook hook) {
    std::lock_guard<std::mutex> guard(impl->lock);
    impl->forceIpHook = std::move(hook);
}

void EthCameraSim::setWriteMemHook(WriteMemHook hook) {
    std::lock_guard<std::mutex> guard(impl->lock);
    impl->writeMemHook = std::move(hook);
}

std::vector<SimLogEntry> EthCameraSim::log() const {
    std::lock_guard<std::mutex> guard(impl->lock);
    return impl->entries;
}

std::vector<std::string> EthCameraSim::logLines() const {
    std::lock_guard<std::mutex> guard(impl->lock);
    std::vector<std::string> out;
    for (const SimLogEntry& e : impl->entries) {
        out.push_back(e.text);
    }
    return out;
}

// Repeats are not counted. With an address, only entries whose first address matches are counted;
// entries without one carry 0.
size_t EthCameraSim::countRequests(uint16_t command, std::optional<uint32_t> address) const {
    std::lock_guard<std::mutex> guard(impl->lock);
    return static_cast<size_t>(
        std::count_if(impl->entries.begin(), impl->entries.end(), [command, address](const SimLogEntry& e) {
            return !e.repeat && e.command == command && (!address || e.address == *address);
        }));
}

void EthCameraSim::clearLog() {
    std::lock_guard<std::mutex> guard(impl->lock);
    impl->entries.clear();
}

void EthCameraSim::setLogSink(LogSink sink) {
    std::lock_guard<std::mutex> guard(impl->lock);
    impl->sink = std::move(sink);
}

std::map<std::pair<uint32_t, uint16_t>, uint64_t> EthCameraSim::requestsHandled() const {
    std::lock_guard<std::mutex> guard(impl->lock);
    return impl->handledTo;
}

void EthCameraSim::setReplyTimeSource(std::function<std::chrono::steady_clock::time_point()> now) {
    std::lock_guard<std::mutex> guard(impl->lock);
    impl->timeSource = std::move(now);
}

// The earliest due time among Late replies that have not left yet; empty when there are none.
std::optional<std::chrono::steady_clock::time_point> EthCameraSim::nextLateReply() const {
    std::lock_guard<std::mutex> guard(impl->lock);
    std::optional<Clock::time_point> earliest;
    for (const auto& s : impl->scheduled) {
        if (!earliest || s.due < *earliest) {
            earliest = s.due;
        }
    }
    return earliest;
}

// The condition is tested at least once, even with a zero timeout. It is then polled every 2 ms
// until it holds or the deadline passes.
bool EthCameraSim::waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace quelnor::test

/*
 * Asks the kernel which user owns the peer's socket of a loopback connection. Two independent
 * lookups take the same pair of ends: the first queries the socket diagnostics over netlink, the
 * second scans the text table of TCP sockets, and loopbackPeerUid tries them in that order. No
 * state is kept between calls. Failures, from a bad address to a lost answer, end in an empty
 * result, so the caller has to decide what unknown means.
 */
#include "data/download/peer_uid.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace Tavrin {

namespace {

// inet_pton takes dotted IPv4 here, so "::1" fails and the lookups return empty. The result is in
// network byte order, as the kernel's fields expect.
bool ipv4(const std::string& text, in_addr& out) { return ::inet_pton(AF_INET, text.c_str(), &out) == 1; }

// Closes the descriptor on each return path of the lookup; copying is deleted because two owners
// would close it twice.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

std::optional<uid_t> peerUidBySockDiag(const std::string& peerAddress, uint16_t peerPort,
                                       const std::string& localAddress, uint16_t localPort) {
    in_addr peer{}, local{};
    if (!ipv4(peerAddress, peer) || !ipv4(localAddress, local)) return std::nullopt;
    Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0) return std::nullopt;
    timeval wait{2, 0};  // the kernel answers at once; this only guards against a lost answer
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

    // An exact lookup: the peer's socket has the peer's end as its source.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    // For a peer at port 40000 talking to our port 9000 the source is 40000 and the destination
    // 9000, the reverse of how our own socket is listed.
    message.request.id.idiag_sport = htons(peerPort);
    message.request.id.idiag_dport = htons(localPort);
    message.request.id.idiag_src[0] = peer.s_addr;
    message.request.id.idiag_dst[0] = local.s_addr;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        return std::nullopt;
    }
    alignas(nlmsghdr) char buffer[8192];
    const ssize_t received = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (received <= 0) return std::nullopt;
    size_t offset = 0;
    const auto length = static_cast<size_t>(received);
    while (offset + sizeof(nlmsghdr) <= length) {
        const auto* header = reinterpret_cast<const nlmsghdr*>(buffer + offset);
        // A length below the header size would break the walk from message to message, and one
        // above the remainder would read past the received bytes.
        if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > length - offset) break;
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // an error or the end
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        // The answer is checked against the four-tuple again, so that another socket's uid is not
        // taken for the peer's.
        if (found->id.idiag_sport == htons(peerPort) && found->id.idiag_dport == htons(localPort) &&
            found->id.idiag_src[0] == peer.s_addr && found->id.idiag_dst[0] == local.s_addr) {
            return static_cast<uid_t>(found->idiag_uid);
        }
        offset += NLMSG_ALIGN(header->nlmsg_len);
    }
    return std::nullopt;
}

std::optional<uid_t> peerUidByProcNet(const std::string& peerAddress, uint16_t peerPort,
                                      const std::string& localAddress, uint16_t localPort,
                                      const std::string& table) {
    in_addr peer{}, local{};
    if (!ipv4(peerAddress, peer) || !ipv4(localAddress, local)) return std::nullopt;
    // The kernel prints each address as the 32-bit word in memory order, then the port.
    char ownEnd[16], otherEnd[16];
    std::snprintf(ownEnd, sizeof ownEnd, "%08X:%04X", static_cast<unsigned>(peer.s_addr), peerPort);
    std::snprintf(otherEnd, sizeof otherEnd, "%08X:%04X", static_cast<unsigned>(local.s_addr), localPort);
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, localField, remoteField, state, queues, timer, retransmits;
        long long uid = -1;
        // Queues and timer are each one colon-joined word, which makes the uid the eighth field;
        // shorter lines are skipped.
        if (!(fields >> slot >> localField >> remoteField >> state >> queues >> timer >> retransmits >> uid)) continue;
        if (localField == ownEnd && remoteField == otherEnd && uid >= 0) return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

std::optional<uid_t> loopbackPeerUid(const std::string& peerAddress, uint16_t peerPort,
                                     const std::string& localAddress, uint16_t localPort) {
    // The table is read also when the diagnostics work but do not find the socket.
    if (auto uid = peerUidBySockDiag(peerAddress, peerPort, localAddress, localPort)) return uid;
    return peerUidByProcNet(peerAddress, peerPort, localAddress, localPort);
}

}  // namespace Tavrin

#include "monitor/icmp_ping.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>

#include "base/handles.h"

namespace {

constexpr size_t kDataBytes = 32;
constexpr size_t kEchoBytes = 8 + kDataBytes;  // ICMP header + data
constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kEchoReply = 0;

using TSocket = pvs::base::TUniqueFd;

uint16_t Checksum(const uint8_t* data, size_t size) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < size; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (size % 2) sum += static_cast<uint32_t>(data[size - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

std::string FormatIPv4(uint32_t networkOrder) {
  const auto* b = reinterpret_cast<const uint8_t*>(&networkOrder);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

// Identifiers and payload that tell this call's reply apart from every other probe on the
// host (raw sockets see all ICMP traffic; other processes may ping the same camera).
struct TProbeTag {
  uint16_t Id;
  uint16_t Sequence;
  uint8_t Payload[kDataBytes];
};

TProbeTag NewProbeTag() {
  static std::atomic<uint32_t> counter{0};
  static const uint64_t processSeed = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd() ^ static_cast<uint64_t>(::getpid());
  }();
  const uint32_t n = counter.fetch_add(1, std::memory_order_relaxed);
  TProbeTag tag{};
  tag.Id = static_cast<uint16_t>((processSeed >> 16) + n);
  tag.Sequence = static_cast<uint16_t>(n);
  uint64_t x = processSeed ^ (static_cast<uint64_t>(n) * 0x9E3779B97F4A7C15ull);
  for (size_t i = 0; i < kDataBytes; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    tag.Payload[i] = static_cast<uint8_t>(x);
  }
  return tag;
}

// Kernel-side filter for a raw socket: only echo replies carrying our identifier wake us.
void AttachReplyFilter(int fd, uint16_t id) {
  sock_filter code[] = {
      BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),  // X := IP header length
      BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0),   // ICMP type
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kEchoReply, 0, 3),
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4),  // ICMP identifier
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, id, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xFFFF),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof(code) / sizeof(code[0])), code};
  // Replies are checked again below; the filter keeps other traffic from filling the queue.
  (void)::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof(program));
  // What arrived before the filter took hold (every ICMP packet on the host) may have filled
  // the receive queue already, and a full queue drops the reply. Empty it before sending.
  uint8_t discard[1500];
  while (::recv(fd, discard, sizeof(discard), MSG_DONTWAIT) >= 0) {
  }
}

int OpenSocket(TIcmpSocketKind kind) {
  const int type = kind == TIcmpSocketKind::Datagram ? SOCK_DGRAM : SOCK_RAW;
  return ::socket(AF_INET, type | SOCK_CLOEXEC, IPPROTO_ICMP);
}

// The ICMP part of a received datagram, or nullptr when it is too short or not IPv4.
const uint8_t* IcmpPart(TIcmpSocketKind kind, const uint8_t* data, ssize_t size, size_t& icmpSize) {
  if (size <= 0) return nullptr;
  size_t offset = 0;
  if (kind == TIcmpSocketKind::Raw) {
    if ((data[0] >> 4) != 4) return nullptr;
    offset = static_cast<size_t>(data[0] & 0x0F) * 4;
  }
  if (static_cast<size_t>(size) < offset + kEchoBytes) return nullptr;
  icmpSize = static_cast<size_t>(size) - offset;
  return data + offset;
}

// Becomes readable once the token is stopped, so a waiting poll wakes at once.
class TStopEvent {
 public:
  explicit TStopEvent(const std::stop_token& stop)
      : fd_(stop.stop_possible() ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1),
        wake_(stop, [this] { Signal(); }) {}
  int fd() const { return fd_.Get(); }

 private:
  void Signal() const {
    const uint64_t one = 1;
    if (fd_.Get() >= 0) (void)!::write(fd_.Get(), &one, sizeof one);
  }
  TSocket fd_;
  std::stop_callback<std::function<void()>> wake_;
};

int32_t Probe(const TSocket& sock, TIcmpSocketKind kind, uint32_t target, uint32_t timeoutMs,
              const std::stop_token& stop) {
  if (sock.Get() < 0 || stop.stop_requested()) return -1;
  const TStopEvent stopEvent(stop);

  const TProbeTag tag = NewProbeTag();
  uint8_t request[kEchoBytes] = {};
  request[0] = kEchoRequest;
  request[4] = static_cast<uint8_t>(tag.Id >> 8);
  request[5] = static_cast<uint8_t>(tag.Id);
  request[6] = static_cast<uint8_t>(tag.Sequence >> 8);
  request[7] = static_cast<uint8_t>(tag.Sequence);
  std::memcpy(request + 8, tag.Payload, kDataBytes);
  // The datagram socket replaces the identifier and checksum itself.
  const uint16_t sum = Checksum(request, sizeof(request));
  request[2] = static_cast<uint8_t>(sum >> 8);
  request[3] = static_cast<uint8_t>(sum);
  if (kind == TIcmpSocketKind::Raw) AttachReplyFilter(sock.Get(), tag.Id);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = target;

  using Clock = std::chrono::steady_clock;
  const auto sent = Clock::now();
  const auto deadline = sent + std::chrono::milliseconds(timeoutMs);
  if (::sendto(sock.Get(), request, sizeof(request), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof(to)) != static_cast<ssize_t>(sizeof(request))) {
    return -1;
  }

  uint8_t buffer[1500];
  for (;;) {
    const auto now = Clock::now();
    if (now > deadline) return -1;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd pfd[2] = {{sock.Get(), POLLIN, 0}, {stopEvent.fd(), POLLIN, 0}};
    const int ready = ::poll(pfd, stopEvent.fd() >= 0 ? 2 : 1, static_cast<int>(left));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (ready == 0 || stop.stop_requested()) return -1;

    sockaddr_in from{};
    socklen_t fromSize = sizeof(from);
    const ssize_t got = ::recvfrom(sock.Get(), buffer, sizeof(buffer), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fromSize);
    const auto received = Clock::now();
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return -1;
    }
    size_t icmpSize = 0;
    const uint8_t* icmp = IcmpPart(kind, buffer, got, icmpSize);
    if (icmp == nullptr || icmp[0] != kEchoReply || icmp[1] != 0) continue;
    const uint16_t id = static_cast<uint16_t>(icmp[4] << 8 | icmp[5]);
    const uint16_t sequence = static_cast<uint16_t>(icmp[6] << 8 | icmp[7]);
    // The kernel matches replies of a datagram socket by its own identifier.
    if (kind == TIcmpSocketKind::Raw && id != tag.Id) continue;
    if (sequence != tag.Sequence || icmpSize != kEchoBytes ||
        std::memcmp(icmp + 8, tag.Payload, kDataBytes) != 0) {
      continue;
    }
    // A reply from any other host than the one probed counts as no reply.
    if (from.sin_addr.s_addr != target) return -1;
    return static_cast<int32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(received - sent).count());
  }
}

// The address the text names when it is a probe target at all: canonical dotted decimal
// (so the reply's source can equal the text), neither limited broadcast nor multicast.
bool ProbeTarget(const std::string& address, uint32_t& target) {
  if (!ParseDottedIPv4(address, target)) return false;
  if (FormatIPv4(target) != address) return false;
  const uint32_t host = ntohl(target);
  if (host == 0xFFFFFFFFu || (host >> 28) == 0xE) return false;
  return true;
}

}  // namespace

bool ParseDottedIPv4(const std::string& text, uint32_t& networkOrder) {
  uint8_t bytes[4] = {};
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    unsigned value = 0;
    size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    bytes[part] = static_cast<uint8_t>(value);
  }
  if (pos != text.size()) return false;
  std::memcpy(&networkOrder, bytes, 4);
  return true;
}

int32_t ICMPPingWith(TIcmpSocketKind kind, const std::string& address, uint32_t timeoutMs) {
  uint32_t target = 0;
  if (!ProbeTarget(address, target)) return -1;
  TSocket sock(OpenSocket(kind));
  return Probe(sock, kind, target, timeoutMs, {});
}

int32_t ICMPPing(const std::string& address, uint32_t timeoutMs) {
  return ICMPPing(address, timeoutMs, std::stop_token{});
}

int32_t ICMPPing(const std::string& address, uint32_t timeoutMs, std::stop_token stop) {
  uint32_t target = 0;
  if (!ProbeTarget(address, target)) return -1;
  TSocket datagram(OpenSocket(TIcmpSocketKind::Datagram));
  if (datagram) return Probe(datagram, TIcmpSocketKind::Datagram, target, timeoutMs, stop);
  TSocket raw(OpenSocket(TIcmpSocketKind::Raw));
  return Probe(raw, TIcmpSocketKind::Raw, target, timeoutMs, stop);
}

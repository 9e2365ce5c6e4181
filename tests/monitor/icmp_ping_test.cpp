/*
 * Probes loopback addresses over ICMP and checks which address texts count, both socket kinds,
 * many calls at once, the time-out and the stop token. Tests that call the probe directly first
 * try to open an ICMP socket and skip when this user may not. Cases that change kernel settings or
 * firewall rules run as a plain function in a forked child with its own network namespace, so the
 * host's network stays as it was. Such a body answers through its exit code: 0 for success, 100
 * when the environment cannot run it, another small number for the check that failed.
 */
#include "monitor/icmp_ping.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Every probe here goes to the loopback network only.
constexpr uint32_t kTimeoutMs = 1000;

// Opening the socket is the whole test; nothing is sent. The kernel permits raw and datagram ICMP
// sockets by separate rules, so one kind can be refused while the other opens.
bool SocketKindAvailable(TIcmpSocketKind kind) {
  const int fd = ::socket(AF_INET, (kind == TIcmpSocketKind::Raw ? SOCK_RAW : SOCK_DGRAM),
                          IPPROTO_ICMP);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool AnyIcmpSocket() {
  return SocketKindAvailable(TIcmpSocketKind::Datagram) || SocketKindAvailable(TIcmpSocketKind::Raw);
}

TEST(IcmpPingTest, OnlyTheExactDottedAddressSucceeds) {
  if (!AnyIcmpSocket()) GTEST_SKIP() << "no ICMP socket allowed for this user";
  struct {
    const char* Address;
    bool Reachable;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.2", true},           // all of 127/8 answers on lo
      {"127.000.000.001", false},    // the reply is written 127.0.0.1
      {"127.0.0.01", false},
      {"localhost", false},          // never resolved
      {"", false},
      {" 127.0.0.1", false},
      {"127.0.0.1 ", false},
      {"127.1", false},
      {"127.0.0.1.5", false},
      {"127.0.0.256", false},
      {"0x7f.0.0.1", false},
      {"255.255.255.255", false},    // never a broadcast
      {"224.0.0.1", false},          // nor a group
  };
  for (const auto& c : cases) {
    const int32_t rtt = ICMPPing(c.Address, kTimeoutMs);
    if (c.Reachable) {
      // Loopback can answer so fast that the round trip counts as 0, which is still a success;
      // failure is exactly -1.
      EXPECT_GE(rtt, 0) << c.Address;
      EXPECT_LT(rtt, static_cast<int32_t>(kTimeoutMs)) << c.Address;
    } else {
      EXPECT_EQ(rtt, -1) << c.Address;
    }
  }
}

TEST(IcmpPingTest, RawSocketPathAnswers) {
  if (!SocketKindAvailable(TIcmpSocketKind::Raw)) GTEST_SKIP() << "raw sockets need CAP_NET_RAW";
  EXPECT_GE(ICMPPingWith(TIcmpSocketKind::Raw, "127.0.0.1", kTimeoutMs), 0);
  // The padded text names the same host, so this -1 comes from comparing the text with the reply's
  // address and not from silence.
  EXPECT_EQ(ICMPPingWith(TIcmpSocketKind::Raw, "127.000.000.001", kTimeoutMs), -1);
}

TEST(IcmpPingTest, ParsesOnlyFourDottedDecimalNumbers) {
  struct {
    const char* Text;
    bool Ok;
    const char* Canonical;
  } cases[] = {
      {"127.0.0.1", true, "127.0.0.1"},      {"127.000.001.010", true, "127.0.1.10"},
      {"255.255.255.255", true, "255.255.255.255"}, {"0.0.0.0", true, "0.0.0.0"},
      {"1.2.3", false, ""},                  {"1.2.3.4.", false, ""},
      {".1.2.3", false, ""},                 {"1..2.3", false, ""},
      {"1.2.3.0004", false, ""},             {"1.2.3.-4", false, ""},
      {"300.1.1.1", false, ""},              {"a.b.c.d", false, ""},
      {"1.2.3.4\n", false, ""},
  };
  for (const auto& c : cases) {
    uint32_t address = 0;
    // Fatal on a mismatch, because the address is meaningful only after a successful parse.
    ASSERT_EQ(ParseDottedIPv4(c.Text, address), c.Ok) << c.Text;
    if (c.Ok) {
      char text[INET_ADDRSTRLEN];
      ASSERT_NE(inet_ntop(AF_INET, &address, text, sizeof(text)), nullptr);
      // Padding zeros stay decimal: 010 reads as 10, not as octal 8. As inet_ntop expects network
      // byte order, the comparison also fixes the byte order of the parsed address.
      EXPECT_STREQ(text, c.Canonical);
    }
  }
}

TEST(IcmpPingTest, ManyThreadsAtOnceEachGetTheirOwnReply) {
  if (!AnyIcmpSocket()) GTEST_SKIP() << "no ICMP socket allowed for this user";
  constexpr int kThreads = 32;
  constexpr int kRounds = 5;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i, &failures] {
      // Different loopback addresses, so a reply taken by the wrong call would show.
      const std::string address = "127.0.0." + std::to_string(1 + i % 8);
      for (int r = 0; r < kRounds; ++r) {
        if (ICMPPing(address, kTimeoutMs) < 0) failures.fetch_add(1);
        // The padded form must fail even while other threads are getting good replies from the
        // same host.
        if (ICMPPing("127.000.0." + std::to_string(1 + i % 8), kTimeoutMs) != -1) failures.fetch_add(1);
      }
    });
  }
  // The threads hold a reference to failures, so they must all end before it is read and goes out
  // of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// Runs body in a child process inside a network namespace of its own, loopback up.
// Returns the child's exit code, or -1 when no namespace can be made here.
int InOwnNetworkNamespace(int (*body)()) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Done in the child, so the test process keeps its own namespace. The child leaves through
    // _exit on all its paths, which keeps it from running the parent's exit handlers and the
    // remaining tests.
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(100);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) ::_exit(100);
    // Loopback starts down in a new namespace. The flags are read first and written back with
    // IFF_UP added, so the others are kept.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) ::_exit(100);
    ::close(fd);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  // 100 is reserved for "cannot run here" and becomes -1, which the callers turn into a skip; a
  // body must not use it for a failed check.
  return WEXITSTATUS(status) == 100 ? -1 : WEXITSTATUS(status);
}

int DatagramProbeBody() {
  // This namespace's own setting: let every group open unprivileged ICMP sockets.
  const int fd = ::open("/proc/sys/net/ipv4/ping_group_range", O_WRONLY);
  if (fd < 0) return 100;
  const char range[] = "0 2147483647";
  // The terminating zero of the string is not written, hence sizeof(range) - 1.
  const bool written = ::write(fd, range, sizeof(range) - 1) == static_cast<ssize_t>(sizeof(range) - 1);
  ::close(fd);
  if (!written) return 100;
  if (ICMPPingWith(TIcmpSocketKind::Datagram, "127.0.0.1", kTimeoutMs) < 0) return 1;
  if (ICMPPingWith(TIcmpSocketKind::Datagram, "127.000.000.001", kTimeoutMs) != -1) return 2;
  if (ICMPPing("127.0.0.3", kTimeoutMs) < 0) return 3;
  return 0;
}

TEST(IcmpPingTest, DatagramSocketPathAnswers) {
  const int result = InOwnNetworkNamespace(&DatagramProbeBody);
  if (result < 0) GTEST_SKIP() << "cannot create a network namespace here";
  EXPECT_EQ(result, 0);
}

int SilentAddressBody() {
  // 127.0.0.5 stops answering inside this namespace only.
  if (std::system("iptables -A INPUT -p icmp --icmp-type echo-request -d 127.0.0.5 -j DROP "
                  ">/dev/null 2>&1") != 0) {
    return 100;
  }
  const auto start = std::chrono::steady_clock::now();
  const int32_t rtt = ICMPPing("127.0.0.5", 300);
  const auto waited = std::chrono::steady_clock::now() - start;
  if (rtt != -1) return 1;
  if (waited < std::chrono::milliseconds(300)) return 2;  // gave up before the time-out
  // A reply from a neighbouring address shows that the silence came from the DROP rule and not
  // from a probe that cannot work here.
  if (ICMPPing("127.0.0.6", kTimeoutMs) < 0) return 3;    // others still answer
  return 0;
}

// A probe of a silent address with a ten-minute time-out ends once its stop token is
// stopped (a hang here is the fault); a token stopped before the call sends nothing.
int StoppedProbeBody() {
  if (std::system("iptables -A INPUT -p icmp --icmp-type echo-request -d 127.0.0.5 -j DROP "
                  ">/dev/null 2>&1") != 0) {
    return 100;
  }
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // most likely mid-wait
    stop.request_stop();
  });
  const int32_t rtt = ICMPPing("127.0.0.5", 600000, stop.get_token());
  // The thread uses stop by reference, so it has to end before any return below.
  stopper.join();
  if (rtt != -1) return 1;
  if (ICMPPing("127.0.0.6", kTimeoutMs, stop.get_token()) != -1) return 2;
  // A token that nobody stops must leave the probe alone. The temporary source lives until the
  // whole condition is evaluated, so it outlasts the call.
  if (ICMPPing("127.0.0.6", kTimeoutMs, std::stop_source().get_token()) < 0) return 3;
  return 0;
}

TEST(IcmpPingTest, StopEndsAProbeWhileItWaits) {
  if (!AnyIcmpSocket()) GTEST_SKIP() << "no ICMP socket allowed for this user";
  const int result = InOwnNetworkNamespace(&StoppedProbeBody);
  if (result < 0) GTEST_SKIP() << "no network namespace or iptables here";
  EXPECT_EQ(result, 0);
}

TEST(IcmpPingTest, SilentAddressFailsAfterTheTimeout) {
  if (!AnyIcmpSocket()) GTEST_SKIP() << "no ICMP socket allowed for this user";
  const int result = InOwnNetworkNamespace(&SilentAddressBody);
  if (result < 0) GTEST_SKIP() << "no network namespace or iptables here";
  EXPECT_EQ(result, 0);
}

}  // namespace

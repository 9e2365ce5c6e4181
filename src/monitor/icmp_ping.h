#pragma once
// One ICMP echo probe of an IPv4 address: the server's link test for a camera.

#include <cstdint>
#include <stop_token>
#include <string>

// Sends one echo request with 32 data bytes to the dotted-decimal IPv4 address and waits
// up to timeoutMs for the reply. Returns the round-trip time in whole milliseconds (0 is a
// valid answer), or -1: no reply in time, a reply from another address, a text that is not
// four dotted decimal numbers (host names are never resolved), or no ICMP socket.
//
// Success needs a reply whose source, written as dotted decimal without leading zeros,
// equals the given text exactly, so "127.000.000.001" never succeeds.
//
// Tries an unprivileged ICMP datagram socket first and a raw socket when the kernel
// refuses it (grant ping_group_range or CAP_NET_RAW). Each call owns its socket: safe from
// many threads at once.
int32_t ICMPPing(const std::string& address, uint32_t timeoutMs);
// The same probe, given up (-1) as soon as `stop` is stopped, also while it waits.
int32_t ICMPPing(const std::string& address, uint32_t timeoutMs, std::stop_token stop);

enum class TIcmpSocketKind { Datagram, Raw };

// The same probe over one socket kind only (-1 when that kind cannot be opened).
int32_t ICMPPingWith(TIcmpSocketKind kind, const std::string& address, uint32_t timeoutMs);

// Parses exactly four dot-separated decimal numbers of one to three digits, each up to
// 255, into a network-order address. No other forms (hex, octal, fewer parts, blanks).
bool ParseDottedIPv4(const std::string& text, uint32_t& networkOrder);

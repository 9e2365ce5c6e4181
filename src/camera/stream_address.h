#pragma once
// A camera's stream address and the one rule that keeps its credentials out of any text.
//
// Pure functions on strings: any thread, no shared state. The stream URL carries the user and
// password (the RTSP client takes them from there), so it is a secret: whatever text
// may hold one goes through RedactUrlCredentials before it reaches a log, a stream or an
// error text.

#include <cstdint>
#include <string>

// Whether an address may go into a URL as the host: letters, digits, '.', '-' and ':' (IPv6),
// at most 253 characters. Anything else (a user part, a path, a space) is refused.
bool ValidCameraHost(const std::string& address);

// rtsp://USER:PASSWORD@ADDRESS:port/path with user and password percent-encoded, an IPv6
// address in brackets; without user and password no "@" part. path starts with '/'.
std::string StreamUrl(const std::string& address, const std::string& user,
                      const std::string& password, uint16_t port, const std::string& path);

// The text with the user part of every URL in it cut out: after each "://", everything up to
// the last '@' before the URL's first '/' or white space ("open rtsp://u:p@h/x" -> "open
// rtsp://h/x"). A password's own '@', '?', '#' or quote never ends the cut, so no part of
// it stays.
std::string RedactUrlCredentials(std::string text);

// The host of a stream URL without credentials, port or brackets
// ("rtsp://user:pw@10.1.2.3:554/x" -> "10.1.2.3", "rtsp://u:p@[::1]:8554/x" -> "::1").
std::string StreamUrlHost(const std::string& url);

/*
 * Turns an event code into fixed English text by binary search in a table whose order is checked
 * at compile time; a code without an entry gets a fallback text.
 */
#include "host/dvr_messages.h"

#include <algorithm>
#include <iterator>

namespace {
struct TDVRCode {
  uintptr_t code;
  const char* text;
};

// Sorted by code.
constexpr TDVRCode kCodes[] = {
    {0x8000, "Network user exception"},
    {0x8001, "Network voice talk exception"},
    {0x8002, "Alarm exception"},
    {0x8003, "Network preview exception"},
    {0x8004, "Transparent channel exception"},
    {0x8005, "Network preview reconnected"},
    {0x8006, "Alarm reconnected"},
    {0x8007, "Transparent channel reconnected"},
    {0x8008, "Transparent channel reconnected succeed"},
    {0x8010, "Playback exception"},
    {0x8011, "HDD format"},
    {0x8012, "Passive decode exception"},
    {0x8013, "Mail test exception"},
    {0x8014, "Backup exception"},
    {0x8015, "Reconnected succeed when previewing"},
    {0x8016, "Reconnected succeed when alarming"},
    {0x8017, "User exchange resume"},
    {0x8018, "Network flow testing abnormal"},
    {0x8019, "Picture preview reconnect"},
    {0x8020, "Picture reconnect successfully"},
    {0x8021, "Picture preview abnormal"},
    {0x8022, "Maximum buffer of alarm information"},
    {0x8023, "Alarm lost"},
    {0x8024, "Passive transcoding connection"},
    {0x8025, "Passive transcoding connection succeeded"},
    {0x8026, "Passive transcoding exception"},
    {0x8030, "Push mode register successfully"},
    {0x8040, "User log in again"},
    {0x8041, "User log in successfully"},
    {0x8042, "Passive decoding reconnection"},
    {0x8043, "Cluster alarm exception"},
    {0x8044, "Logging in again failed, stop logging in"},
    {0x8045, "Disable live view reconnection"},
    {0x8046, "Disable alarm reconnection"},
    {0x8047, "Disable transparent channel reconnection"},
    {0x8048, "Disable display reconnection"},
    {0x8049, "Disable passive decoding reconnection"},
    {0x804A, "Disable passive transcoding reconnection"},
};

// The binary search needs this order, so a misplaced entry fails the build instead of hiding
// codes. Two entries with the same code would pass, and the lookup would return the first.
static_assert(std::is_sorted(std::begin(kCodes), std::end(kCodes),
                             [](const TDVRCode& a, const TDVRCode& b) { return a.code < b.code; }));
}  // namespace

// Never returns null; the texts are string literals, so the caller may keep the pointer and must
// not free it.
const char* DVRMessageText(uintptr_t code) {
  auto it = std::lower_bound(std::begin(kCodes), std::end(kCodes), code,
                             [](const TDVRCode& c, uintptr_t v) { return c.code < v; });
  // The search stops at the first entry not below the code, which may be a different one: 0x8009
  // lands on 0x8010 and fails the comparison. A code above 0x804A lands on the end, which must not
  // be read.
  if (it != std::end(kCodes) && it->code == code) return it->text;
  return "Unknown code!";
}

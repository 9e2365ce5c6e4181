#pragma once
// Puts RTP packets that came over UDP back in sequence-number order before they reach the
// depacketizer. A packet that overtook others waits for them, but only within a small
// window: at most kWindowPackets behind the newest and kWindowTime long. Then the missing
// ones count as lost and the waiting ones go on. A packet older than what has gone on, or
// one already waiting, is dropped. Sequence numbers wrap at 65535; a jump of more than
// kResyncDistance either way is a new sequence (the sender restarted), taken as it comes.
//
// Pure, one thread at a time; time comes from the caller.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class TRtpReorder {
 public:
  using TTime = std::chrono::steady_clock::time_point;
  // Gets each packet in order; the bytes are valid during the call only.
  using TSink = std::function<void(const uint8_t* rtp, size_t size)>;

  static constexpr uint16_t kWindowPackets = 32;
  static constexpr std::chrono::milliseconds kWindowTime{100};
  static constexpr int kResyncDistance = 1000;

  struct TStats {
    uint64_t reordered = 0;  // packets that waited for an earlier one
    uint64_t lost = 0;       // numbers given up on
    uint64_t dropped = 0;    // too late or twice
  };

  explicit TRtpReorder(TSink sink) : sink_(std::move(sink)) {}

  // One RTP packet (header included) received at `now`; the packets now in order go to the
  // sink. Shorter than an RTP header: dropped.
  void Push(const uint8_t* rtp, size_t size, TTime now);
  // Gives up on the missing packets that waiting ones have waited kWindowTime for.
  void Expire(TTime now);
  // When Expire next has something to do; nullopt while nothing waits.
  std::optional<TTime> Due() const;
  TStats Stats() const { return stats_; }

 private:
  struct TSlot {
    bool used = false;
    uint16_t seq = 0;
    TTime arrival{};
    std::vector<uint8_t> bytes;
  };
  TSlot& SlotOf(uint16_t seq) { return slots_[seq % kWindowPackets]; }
  // Sends the waiting packets that follow on from next_.
  void ReleaseInOrder();
  // Moves next_ up to `seq`, sending what waits below it and counting the rest as lost.
  void SkipTo(uint16_t seq);
  // The lowest number that waits; only while one does.
  uint16_t FirstWaiting();

  TSink sink_;
  bool started_ = false;
  uint16_t next_ = 0;  // the number the sink expects
  size_t waiting_ = 0;
  std::array<TSlot, kWindowPackets> slots_;
  TStats stats_;
};

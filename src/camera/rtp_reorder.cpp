#include "camera/rtp_reorder.h"

#include <algorithm>

namespace {

constexpr size_t kRtpHeaderBytes = 12;

// How far seq lies after base, -32768..32767: the sequence space is a circle.
int Distance(uint16_t seq, uint16_t base) { return static_cast<int16_t>(seq - base); }

}  // namespace

void TRtpReorder::Push(const uint8_t* rtp, size_t size, TTime now) {
  if (size < kRtpHeaderBytes) return;
  const uint16_t seq = static_cast<uint16_t>(rtp[2] << 8 | rtp[3]);
  if (!started_) {
    started_ = true;
    next_ = seq;
  }
  int d = Distance(seq, next_);
  if (d <= -kResyncDistance || d >= kResyncDistance) {
    while (waiting_ > 0) SkipTo(FirstWaiting());  // whatever waited goes on
    next_ = seq;
    d = 0;
  } else if (d < 0) {
    ++stats_.dropped;  // too late: its place has gone on already
    return;
  }
  if (d >= kWindowPackets) {
    // The window is full: the oldest gaps are given up so this packet fits at its end.
    SkipTo(static_cast<uint16_t>(seq - kWindowPackets + 1));
    d = Distance(seq, next_);
  }
  if (d == 0) {
    sink_(rtp, size);  // the common case: in order, never copied
    ++next_;
    ReleaseInOrder();
    return;
  }
  TSlot& slot = SlotOf(seq);
  if (slot.used) {
    ++stats_.dropped;  // the same packet twice
    return;
  }
  slot.used = true;
  slot.seq = seq;
  slot.arrival = now;
  slot.bytes.assign(rtp, rtp + size);
  ++waiting_;
  ++stats_.reordered;
}

void TRtpReorder::ReleaseInOrder() {
  while (waiting_ > 0) {
    TSlot& slot = SlotOf(next_);
    if (!slot.used || slot.seq != next_) return;
    slot.used = false;
    --waiting_;
    ++next_;
    sink_(slot.bytes.data(), slot.bytes.size());
  }
}

void TRtpReorder::SkipTo(uint16_t seq) {
  if (waiting_ == 0) {
    stats_.lost += static_cast<uint64_t>(Distance(seq, next_));
    next_ = seq;
    return;
  }
  while (Distance(seq, next_) > 0) {
    TSlot& slot = SlotOf(next_);
    if (slot.used && slot.seq == next_) {
      slot.used = false;
      --waiting_;
      sink_(slot.bytes.data(), slot.bytes.size());
    } else {
      ++stats_.lost;
    }
    ++next_;
    if (waiting_ == 0) {
      stats_.lost += static_cast<uint64_t>(std::max(0, Distance(seq, next_)));
      next_ = seq;
      break;
    }
  }
  ReleaseInOrder();
}

uint16_t TRtpReorder::FirstWaiting() {
  uint16_t first = next_;
  while (!SlotOf(first).used || SlotOf(first).seq != first) ++first;
  return first;
}

void TRtpReorder::Expire(TTime now) {
  while (waiting_ > 0) {
    const std::optional<TTime> due = Due();
    if (!due || now < *due) return;
    SkipTo(FirstWaiting());  // the gap before it is given up
  }
}

std::optional<TRtpReorder::TTime> TRtpReorder::Due() const {
  if (waiting_ == 0) return std::nullopt;
  TTime oldest = TTime::max();
  for (const TSlot& slot : slots_)
    if (slot.used && slot.arrival < oldest) oldest = slot.arrival;
  return oldest + kWindowTime;
}

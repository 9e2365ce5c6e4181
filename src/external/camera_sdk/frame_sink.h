#pragma once
// Registry of the places live views draw into. A panel registers a sink and passes the
// returned handle as the play window of NET_DVR_RealPlay; the stream reader asks the sink
// whether anyone looks (it decodes only then) and hands it each decoded picture.

#include <cstdint>
#include <functional>

// One decoded picture: 24-bit pixels, blue-green-red byte order, rows top-down.
struct TVideoFrame {
  int Width = 0;
  int Height = 0;
  int Stride = 0;               // bytes per row, >= 3 * Width
  const uint8_t* Pixels = nullptr;  // valid only during the DeliverFrame call
};

class TFrameSink {
 public:
  virtual ~TFrameSink() = default;
  // True while the picture is shown. Called often from reader threads: keep it cheap.
  virtual bool WantsFrames() const = 0;
  // Called on a reader thread; must copy what it keeps and must not block for long.
  virtual void DeliverFrame(const TVideoFrame& frame) = 0;
  // The live view drawing here stopped or lost its stream: forget the last picture rather
  // than show it frozen as if it were live. Any thread; must not block for long.
  virtual void StreamEnded() {}
  // The live view lost its stream and is reopening it: say so instead of a picture.
  virtual void StreamLost() { StreamEnded(); }
};

// Registers a sink (not owned) and returns its handle, never 0. Thread-safe.
uint32_t RegisterFrameSink(TFrameSink* sink);
// After this returns no call into the sink is running or will start.
void UnregisterFrameSink(uint32_t handle);
// True when a sink is registered under the handle and wants frames. 0 gives false.
bool FrameSinkWantsFrames(uint32_t handle);
// Delivers to the sink under the handle if it still exists and wants frames; false otherwise.
bool DeliverToFrameSink(uint32_t handle, const TVideoFrame& frame);
// Tells the sink under the handle, if it still exists, that its live view ended.
void EndFrameSinkStream(uint32_t handle);
// Tells the sink under the handle, if it still exists, that its live view lost its stream.
void LoseFrameSinkStream(uint32_t handle);

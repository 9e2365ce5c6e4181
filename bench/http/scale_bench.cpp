// ScaleBitmapSmooth against libswscale's bilinear scaler, same BGR24 pictures, same target.
// Prints, after the usual table, our time (the fast and the plain form) as a multiple of
// swscale's for each source size.
// The snapshot path as the server runs it starts from a decoded YUV 4:2:0 picture: converted
// to BGR24 at full size, then scaled by ScaleBitmapSmooth. That path is also set against what
// swscale does in one pass (YUV 4:2:0 straight to a scaled BGR24 picture), the cheapest way
// the server could take; ratios of both are printed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "http/bitmap24.h"

namespace {

TBitmap24 Picture(int w, int h) {
  TBitmap24 b;
  b.SetSize(w, h);
  uint32_t seed = 7;
  for (auto& p : b.Pixels) {
    seed = seed * 1664525 + 1013904223;
    p = static_cast<uint8_t>(seed >> 24);
  }
  return b;
}

void BM_ScaleBitmapSmooth(benchmark::State& state) {
  const TBitmap24 src = Picture(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  TBitmap24 dst;
  for (auto _ : state) {
    ScaleBitmapSmooth(640, 480, src, dst);
    benchmark::DoNotOptimize(dst.Pixels.data());
  }
}

void BM_SwscaleBilinear(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  const TBitmap24 src = Picture(w, h);
  TBitmap24 dst;
  dst.SetSize(640, 480);
  SwsContext* ctx = sws_getContext(w, h, AV_PIX_FMT_BGR24, 640, 480, AV_PIX_FMT_BGR24, SWS_BILINEAR,
                                   nullptr, nullptr, nullptr);
  if (!ctx) {
    state.SkipWithError("sws_getContext failed");
    return;
  }
  const uint8_t* srcPlanes[4] = {src.Pixels.data(), nullptr, nullptr, nullptr};
  const int srcStride[4] = {w * 3, 0, 0, 0};
  uint8_t* dstPlanes[4] = {dst.Pixels.data(), nullptr, nullptr, nullptr};
  const int dstStride[4] = {640 * 3, 0, 0, 0};
  for (auto _ : state) {
    sws_scale(ctx, srcPlanes, srcStride, 0, h, dstPlanes, dstStride);
    benchmark::DoNotOptimize(dst.Pixels.data());
  }
  sws_freeContext(ctx);
}

void BM_ScaleBitmapSmoothPlain(benchmark::State& state) {
  const TBitmap24 src = Picture(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  TBitmap24 dst;
  for (auto _ : state) {
    ScaleBitmapSmoothPlain(640, 480, ViewOf(src), dst);
    benchmark::DoNotOptimize(dst.Pixels.data());
  }
}

// A decoded picture: YUV 4:2:0 planes of noise.
struct TYuvPicture {
  int W = 0, H = 0;
  std::vector<uint8_t> Y, U, V;
  const uint8_t* Planes[4] = {};
  int Strides[4] = {};
  TYuvPicture(int w, int h)
      : W(w), H(h), Y(size_t(w) * h), U(size_t(w / 2) * (h / 2)), V(U.size()) {
    uint32_t seed = 11;
    for (auto* plane : {&Y, &U, &V})
      for (auto& p : *plane) {
        seed = seed * 1664525 + 1013904223;
        p = static_cast<uint8_t>(seed >> 24);
      }
    Planes[0] = Y.data();
    Planes[1] = U.data();
    Planes[2] = V.data();
    Strides[0] = w;
    Strides[1] = Strides[2] = w / 2;
  }
};

// What the server does for a snapshot: the live view's conversion at full size, then ours.
void BM_ServerPath(benchmark::State& state) {
  const TYuvPicture yuv(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  TBitmap24 full, dst;
  full.SetSize(yuv.W, yuv.H);
  SwsContext* ctx = sws_getContext(yuv.W, yuv.H, AV_PIX_FMT_YUV420P, yuv.W, yuv.H, AV_PIX_FMT_BGR24,
                                   SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!ctx) {
    state.SkipWithError("sws_getContext failed");
    return;
  }
  uint8_t* fullPlanes[4] = {full.Pixels.data(), nullptr, nullptr, nullptr};
  const int fullStride[4] = {yuv.W * 3, 0, 0, 0};
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    sws_scale(ctx, yuv.Planes, yuv.Strides, 0, yuv.H, fullPlanes, fullStride);
    ScaleBitmapSmooth(640, 480, full, dst);
    benchmark::DoNotOptimize(dst.Pixels.data());
  }
  sws_freeContext(ctx);
}

// swscale converting and scaling in one pass, bilinear as above.
void BM_SwscaleOnePass(benchmark::State& state) {
  const TYuvPicture yuv(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  TBitmap24 dst;
  dst.SetSize(640, 480);
  SwsContext* ctx = sws_getContext(yuv.W, yuv.H, AV_PIX_FMT_YUV420P, 640, 480, AV_PIX_FMT_BGR24,
                                   SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!ctx) {
    state.SkipWithError("sws_getContext failed");
    return;
  }
  uint8_t* dstPlanes[4] = {dst.Pixels.data(), nullptr, nullptr, nullptr};
  const int dstStride[4] = {640 * 3, 0, 0, 0};
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    sws_scale(ctx, yuv.Planes, yuv.Strides, 0, yuv.H, dstPlanes, dstStride);
    benchmark::DoNotOptimize(dst.Pixels.data());
  }
  sws_freeContext(ctx);
}

BENCHMARK(BM_ScaleBitmapSmooth)
    ->Args({704, 576})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScaleBitmapSmoothPlain)
    ->Args({704, 576})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SwscaleBilinear)->Args({704, 576})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServerPath)->Args({704, 576})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SwscaleOnePass)->Args({704, 576})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

// Keeps the CPU time per iteration (steadier than wall time on a shared machine) to print
// the ratios once everything has run.
class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        Times[r.benchmark_name()] = r.cpu_accumulated_time / static_cast<double>(r.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> Times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* size : {"704/576", "1920/1080"}) {
    const auto sws = reporter.Times.find(std::string("BM_SwscaleBilinear/") + size);
    if (sws == reporter.Times.end() || sws->second <= 0) continue;
    for (const char* form : {"ScaleBitmapSmooth", "ScaleBitmapSmoothPlain"}) {
      const auto ours = reporter.Times.find(std::string("BM_") + form + "/" + size);
      if (ours == reporter.Times.end()) continue;
      std::printf("%s -> 640x480: %s %.0f us CPU, swscale bilinear %.0f us CPU, ratio %.2f\n",
                  size, form, ours->second * 1e6, sws->second * 1e6, ours->second / sws->second);
    }
    const auto path = reporter.Times.find(std::string("BM_ServerPath/") + size);
    const auto onePass = reporter.Times.find(std::string("BM_SwscaleOnePass/") + size);
    if (path != reporter.Times.end() && onePass != reporter.Times.end() && onePass->second > 0)
      std::printf(
          "%s YUV 4:2:0 -> 640x480 BGR24: server's convert + scale %.0f us CPU, swscale one pass "
          "%.0f us CPU, ratio %.2f\n",
          size, path->second * 1e6, onePass->second * 1e6, path->second / onePass->second);
  }
  benchmark::Shutdown();
  return 0;
}

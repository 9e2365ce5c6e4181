// ScaleBitmapSmooth against libswscale's bilinear scaler, same BGR24 pictures, same target.
// Prints, after the usual table, our time (the fast and the plain form) as a multiple of
// swscale's for each source size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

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

BENCHMARK(BM_ScaleBitmapSmooth)
    ->Args({704, 576})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScaleBitmapSmoothPlain)
    ->Args({704, 576})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SwscaleBilinear)->Args({704, 576})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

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
  }
  benchmark::Shutdown();
  return 0;
}

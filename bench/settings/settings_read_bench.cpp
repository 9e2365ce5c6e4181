// How long does loading a settings file take for deep nesting and for big flat files?
// Each shape is written to a file in the temporary folder and read with LoadFromFile; the
// CPU time of the read is printed.
//
//   pvs_bench_settings_read [depth=100000]       every shape, one line each
//   pvs_bench_settings_read write SHAPE PATH [depth=100000]
//   pvs_bench_settings_read read PATH             one load, for /usr/bin/time -v
//
// Shapes: nested-same (one element name nested depth times inside a general value),
// nested-attr (the same with an attribute on each), nested-cams (cam elements inside cam
// elements), nested-names (a different name on every level), flat-cams (full camera
// blocks up to just below the size limit), flat-cyrillic (the same with long Cyrillic
// descriptions), flat-values (small elements, same limit),
// openings (unclosed openings "<x " with no '>' after them).

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "settings/pellmar_settings.h"
#include "settings/xml_data.h"

namespace {

const std::string kHead = "<pellmar_video_server>\r\n";
const std::string kTail = "</pellmar_video_server>\r\n";
// Just below the size the reader accepts, with room for the head and tail.
const size_t kFlatBytes = kMaxSettingsFileBytes - 4096;

std::string Repeat(const std::string& piece, size_t times) {
  std::string s;
  s.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) s += piece;
  return s;
}

std::string NestedSame(size_t depth) {
  return kHead + "<general>" + Repeat("<x>", depth) + "v" + Repeat("</x>", depth) +
         "<http_port>1</http_port></general>" + kTail;
}

std::string NestedAttr(size_t depth) {
  return kHead + "<general>" + Repeat("<x a=\"1\">", depth) + "v" + Repeat("</x>", depth) +
         "<http_port>1</http_port></general>" + kTail;
}

std::string NestedCams(size_t depth) {
  return kHead + "<hikvision>" + Repeat("<cam><name>c</name>", depth) + Repeat("</cam>", depth) +
         "</hikvision>" + kTail;
}

std::string NestedNames(size_t depth) {
  std::string open, close;
  for (size_t i = 0; i < depth; ++i) {
    open += "<n" + std::to_string(i) + ">";
    close.insert(0, "</n" + std::to_string(i) + ">");
  }
  return kHead + "<general>" + open + "v" + close + "</general>" + kTail;
}

std::string Openings(size_t depth) {
  return kHead + "<general><x>" + Repeat("<x ", depth) + "</x></general>" + kTail;
}

// Full camera blocks up to just below the size limit, with the given description.
std::string FlatCamsDescribed(const std::string& description) {
  TPellmarSettings one;
  THikVisionCAMSettings cam;
  cam.name = "Camera";
  cam.description = description;
  cam.conditions = "<eventinfo id=\"1\"/>";
  one.AddCamera(cam);
  TStringList lines;
  one.WriteToStrings(lines);
  std::string block;
  for (size_t i = 11; i + 2 < lines.size(); ++i) block += lines[i] + "\r\n";
  std::string body;
  body.reserve(kFlatBytes);
  body += "   <hikvision>\r\n";
  while (body.size() + block.size() < kFlatBytes) body += block;
  return kHead + body + "   </hikvision>\r\n" + kTail;
}

std::string FlatCams(size_t) {
  return FlatCamsDescribed("A camera with a description\r\nof two lines");
}

// Cyrillic takes two bytes in memory for one in the file: the reader's worst case.
std::string FlatCyrillic(size_t) { return FlatCamsDescribed(Repeat("Камера у ворот. ", 64)); }

std::string FlatValues(size_t) {
  std::string body = "<general>";
  const std::string piece = "<a>1</a>";
  body += Repeat(piece, kFlatBytes / piece.size());
  return kHead + body + "</general>" + kTail;
}

const struct {
  const char* name;
  std::string (*make)(size_t depth);
} kShapes[] = {
    {"nested-same", NestedSame},     {"nested-attr", NestedAttr}, {"nested-cams", NestedCams},
    {"nested-names", NestedNames},   {"openings", Openings},      {"flat-cams", FlatCams},
    {"flat-cyrillic", FlatCyrillic}, {"flat-values", FlatValues},
};

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool Write(const char* shape, const std::string& path, size_t depth) {
  for (const auto& s : kShapes) {
    if (std::string(s.name) != shape) continue;
    std::ofstream(path, std::ios::binary) << s.make(depth);
    return true;
  }
  std::fprintf(stderr, "unknown shape %s\n", shape);
  return false;
}

// One load; prints its CPU time and what was read.
void Read(const std::string& path, const char* label) {
  TPellmarSettings settings;
  const double before = CpuSeconds();
  const bool loaded = settings.LoadFromFile(path);
  const double cpu = CpuSeconds() - before;
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  fmt::print("{:<13} {:>10} bytes  {:>8.3f} s CPU  {}, {} cameras, port {}\n", label,
             static_cast<long long>(f.tellg()), cpu, loaded ? "loaded" : "refused",
             settings.Count(), settings.General.http_port);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "write" && argc >= 4) {
    const size_t depth = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 100000;
    return Write(argv[2], argv[3], depth) ? 0 : 2;
  }
  if (mode == "read" && argc == 3) {
    Read(argv[2], "read");
    return 0;
  }
  const size_t depth = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  if (depth == 0) {
    std::fprintf(stderr, "usage: %s [depth] | write SHAPE PATH [depth] | read PATH\n", argv[0]);
    return 2;
  }
  const char* tmp = std::getenv("TMPDIR");
  const std::string path = std::string(tmp != nullptr ? tmp : "/tmp") + "/pvs_bench_settings_" +
                           std::to_string(getpid()) + ".xml";
  fmt::print("depth {} for the nested shapes\n", depth);
  for (const auto& s : kShapes) {
    if (!Write(s.name, path, depth)) return 2;
    Read(path, s.name);
  }
  std::remove(path.c_str());
  return 0;
}

// fake-camera: serves a moving H.264 or H.265 test pattern with a running clock over RTSP on one
// loopback address, behind Basic or Digest authentication, until SIGINT or SIGTERM.
// SIGUSR1 moves the stream's RTP clock by --clock-jump seconds, as a camera whose clock
// restarts or is set. --redirect serves the stream elsewhere and answers a DESCRIBE of the
// advertised path with a 302 to it, as cameras behind a gateway do. --join-mid-gop lets a
// viewer join the running stream as a camera does, half-way through a key-frame interval.
// --audio adds a microphone: a tick each second, as G.711 A-law or AAC.
// A second, smaller stream with the same picture and clock is served at --sub-path, as
// cameras do for previews; SIGUSR2 stops serving it.
#include <arpa/inet.h>
#include <glib-unix.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <algorithm>
#include <atomic>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

namespace {

struct TOptions {
  std::string address = "127.0.0.1";
  int port = 8554;
  std::string path = "/Streaming/Channels/101";
  std::string user = "admin";
  std::string password = "12345";
  int width = 704;
  int height = 576;
  int fps = 25;
  int gop = 0;          // key frame interval in frames; 0 = one per second
  int bitrateKbit = 1000;
  std::string auth = "any";  // basic, digest or any
  int clockJumpSeconds = -60;  // SIGUSR1 moves the RTP clock by this much
  std::string codec = "h264";  // h264 or h265
  bool redirect = false;
  bool joinMidGop = false;
  int bframes = 0;             // B-frames between reference pictures, as "H.264+" cameras send
  std::string audio;           // "", "pcma" or "aac"
  bool udpOnly = false;        // refuses RTP over TCP, as VLC and many small servers do
  std::string subPath = "/Streaming/Channels/102";
  int subWidth = 352;
  int subHeight = 288;
};

// Where --redirect serves the stream: under this folder, the advertised path after it.
const char kRedirectedFolder[] = "/redirected";

// Added to every RTP time stamp sent (90 kHz ticks, wrapping as RTP time does).
std::atomic<uint32_t> gClockShift{0};
uint32_t gClockJumpTicks = 0;

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: fake-camera [--address 127.0.0.1] [--port 8554] "
               "[--path /Streaming/Channels/101] [--user admin] [--password-file FILE] "
               "[--password 12345] [--size 704x576] [--fps 25] [--gop FRAMES] [--bitrate KBIT] "
               "[--auth basic|digest|any] [--clock-jump SECONDS] [--codec h264|h265] "
               "[--redirect] [--join-mid-gop] [--bframes N] [--audio pcma|aac] "
               "[--transport any|udp-only] [--sub-path /Streaming/Channels/102] "
               "[--sub-size 352x288]\n"
               "Serves rtsp://ADDRESS:PORT/PATH on a loopback address until SIGINT or SIGTERM;\n"
               "--port 0 picks a free port. The first line on standard output names the stream,\n"
               "printed once the stream runs.\n"
               "SIGUSR1 moves the stream's clock by --clock-jump seconds (default -60).\n"
               "--redirect serves the stream at /redirected/PATH and answers a DESCRIBE of\n"
               "PATH with 302 Found to it.\n"
               "--join-mid-gop: a viewer's first key frame is the running stream's next, up to\n"
               "--gop frames away: PLAY's Range no longer restarts the stream, and until the\n"
               "stream has run for a second (then the line is printed) DESCRIBE is answered\n"
               "503, as by a camera still starting.\n"
               "--bframes N sends N B-frames between reference pictures (0 to 4), so the\n"
               "pictures come in decode order, not in the order they are shown.\n"
               "--audio pcma|aac adds an audio stream, a tick at every second of the stream's\n"
               "time: G.711 A-law at 8 kHz (payload type 8), or AAC at 16 kHz (mpeg4-generic).\n"
               "--transport udp-only serves RTP over UDP only (from the camera's address): a\n"
               "SETUP asking for TCP is refused with 461 Unsupported Transport.\n"
               "The second stream: --sub-path (default /Streaming/Channels/102) serves the same\n"
               "picture and clock text at --sub-size (default 352x288), without audio, one\n"
               "encoder per viewer. \"fake-camera: second stream viewers N\" is printed whenever\n"
               "the number of connections that asked for it changes; SIGUSR2 stops serving it\n"
               "(its viewers are disconnected, a new DESCRIBE gets 404 Not Found).\n"
               "The password: the first line of --password-file, else --password (which other\n"
               "users see in ps), else FAKE_CAMERA_PASSWORD from the environment, else 12345.\n");
}

bool ParseInt(const char* text, int low, int high, int& out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < low || v > high) return false;
  out = static_cast<int>(v);
  return true;
}

// "WxH", even numbers from 16 to 4096.
bool ParseSize(const std::string& s, int& width, int& height) {
  size_t x = s.find('x');
  return x != std::string::npos && ParseInt(s.substr(0, x).c_str(), 16, 4096, width) &&
         ParseInt(s.substr(x + 1).c_str(), 16, 4096, height) && width % 2 == 0 && height % 2 == 0;
}

bool IsLoopback(const std::string& address) {
  in_addr a{};
  if (inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

// Returns 0 to go on, otherwise the exit code.
int ParseArgs(int argc, char** argv, TOptions& o) {
  std::string passwordFile;
  bool passwordGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return -1;
    }
    if (arg == "--redirect" || arg == "--join-mid-gop") {  // options without a value
      (arg == "--redirect" ? o.redirect : o.joinMidGop) = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "fake-camera: %s needs a value\n", arg.c_str());
      return 2;
    }
    const char* v = argv[++i];
    bool ok = true;
    if (arg == "--address") o.address = v;
    else if (arg == "--port") ok = ParseInt(v, 0, 65535, o.port);
    else if (arg == "--path") o.path = v;
    else if (arg == "--user") o.user = v;
    else if (arg == "--password") {
      o.password = v;
      passwordGiven = true;
    } else if (arg == "--password-file") passwordFile = v;
    else if (arg == "--fps") ok = ParseInt(v, 1, 120, o.fps);
    else if (arg == "--gop") ok = ParseInt(v, 1, 10000, o.gop);
    else if (arg == "--bitrate") ok = ParseInt(v, 16, 100000, o.bitrateKbit);
    else if (arg == "--transport") {
      ok = std::string(v) == "any" || std::string(v) == "udp-only";
      o.udpOnly = std::string(v) == "udp-only";
    } else if (arg == "--bframes")
      ok = ParseInt(v, 0, 4, o.bframes);
    else if (arg == "--clock-jump") ok = ParseInt(v, -86400, 86400, o.clockJumpSeconds);
    else if (arg == "--auth") {
      o.auth = v;
      ok = o.auth == "basic" || o.auth == "digest" || o.auth == "any";
    } else if (arg == "--audio") {
      o.audio = v;
      ok = o.audio == "pcma" || o.audio == "aac";
    } else if (arg == "--codec") {
      o.codec = v;
      ok = o.codec == "h264" || o.codec == "h265";
    } else if (arg == "--size") {
      ok = ParseSize(v, o.width, o.height);
    } else if (arg == "--sub-size") {
      ok = ParseSize(v, o.subWidth, o.subHeight);
    } else if (arg == "--sub-path") {
      o.subPath = v;
    } else {
      std::fprintf(stderr, "fake-camera: unknown option %s\n", arg.c_str());
      Usage(stderr);
      return 2;
    }
    if (!ok) {
      std::fprintf(stderr, "fake-camera: bad value for %s\n", arg.c_str());
      return 2;
    }
  }
  if (!passwordFile.empty()) {
    std::ifstream in(passwordFile);
    if (!in || !std::getline(in, o.password)) {
      std::fprintf(stderr, "fake-camera: cannot read the password file %s\n", passwordFile.c_str());
      return 2;
    }
    while (!o.password.empty() && o.password.back() == '\r') o.password.pop_back();
  } else if (const char* env = std::getenv("FAKE_CAMERA_PASSWORD"); env && !passwordGiven) {
    o.password = env;
  }
  if (!IsLoopback(o.address)) {
    std::fprintf(stderr, "fake-camera: %s is not a loopback address (127.0.0.0/8)\n",
                 o.address.c_str());
    return 2;
  }
  if (o.path.empty() || o.path[0] != '/') o.path = "/" + o.path;
  if (o.subPath.empty() || o.subPath[0] != '/') o.subPath = "/" + o.subPath;
  if (o.subPath == o.path) {
    std::fprintf(stderr, "fake-camera: --sub-path must differ from --path\n");
    return 2;
  }
  if (o.gop == 0) o.gop = o.fps;
  return 0;
}

bool HasElement(const char* name) {
  GstElementFactory* f = gst_element_factory_find(name);
  if (f == nullptr) return false;
  gst_object_unref(f);
  return true;
}

// Whichever AAC encoder this GStreamer has; "" when none.
std::string AacEncoder() {
  for (const char* name : {"fdkaacenc", "avenc_aac", "voaacenc"})
    if (HasElement(name)) return name;
  return "";
}

// second: the smaller stream, without audio.
std::string Pipeline(const TOptions& o, bool second) {
  const int width = second ? o.subWidth : o.width;
  const int height = second ? o.subHeight : o.height;
  std::string p =
      "( videotestsrc is-live=true pattern=smpte horizontal-speed=4 ! video/x-raw,width=" +
      std::to_string(width) + ",height=" + std::to_string(height) +
      ",framerate=" + std::to_string(o.fps) + "/1";
  if (HasElement("clockoverlay"))
    p += " ! clockoverlay time-format=\"%H:%M:%S\" font-desc=\"Sans 24\"";
  // The second stream's bit rate in proportion to its pictures' area.
  const int64_t kbit = second ? std::max<int64_t>(16, int64_t{o.bitrateKbit} * width * height /
                                                          (int64_t{o.width} * o.height))
                              : o.bitrateKbit;
  const std::string rate =
      " key-int-max=" + std::to_string(o.gop) + " bitrate=" + std::to_string(kbit);
  // B-frames at fixed places: the encoder needs only as much look-ahead as one group of them.
  const std::string b = std::to_string(o.bframes);
  if (o.codec == "h265") {
    const std::string options =
        o.bframes > 0 ? " option-string=\"bframes=" + b +
                            ":b-adapt=0:rc-lookahead=" + std::to_string(o.bframes + 1) + "\""
                      : "";
    p += " ! videoconvert ! x265enc speed-preset=ultrafast tune=zerolatency" + rate + options +
         " ! rtph265pay name=pay0 pt=96 config-interval=-1";
  } else {
    // Constrained baseline has no B-frames; main is what such cameras send.
    const std::string options = o.bframes > 0 ? " bframes=" + b + " b-adapt=false" : "";
    const char* profile = o.bframes > 0 ? "main" : "constrained-baseline";
    p += " ! videoconvert ! x264enc speed-preset=ultrafast tune=zerolatency" + rate + options +
         " ! video/x-h264,profile=" + profile + " ! rtph264pay name=pay0 pt=96 config-interval=-1";
  }
  // Ticks on the second of the stream's own time, as the pictures are stamped by it.
  const char* ticks = " audiotestsrc is-live=true wave=ticks samplesperbuffer=160";
  if (second) return p + " )";
  if (o.audio == "pcma")
    p += std::string(ticks) +
         " ! audio/x-raw,rate=8000,channels=1 ! alawenc ! rtppcmapay name=pay1 pt=8";
  else if (o.audio == "aac")
    p += std::string(ticks) + " ! audio/x-raw,rate=16000,channels=1 ! " + AacEncoder() +
         " ! rtpmp4gpay name=pay1 pt=97";
  return p + " )";
}

void ShiftRtpTime(GstBuffer* buffer, uint32_t shift) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buffer, GST_MAP_READWRITE, &rtp)) return;
  gst_rtp_buffer_set_timestamp(&rtp, gst_rtp_buffer_get_timestamp(&rtp) + shift);
  gst_rtp_buffer_unmap(&rtp);
}

gboolean ShiftListItem(GstBuffer** buffer, guint, gpointer shift) {
  *buffer = gst_buffer_make_writable(*buffer);
  ShiftRtpTime(*buffer, *static_cast<uint32_t*>(shift));
  return TRUE;
}

GstPadProbeReturn OnRtpOut(GstPad*, GstPadProbeInfo* info, gpointer) {
  uint32_t shift = gClockShift.load();
  if (shift == 0) return GST_PAD_PROBE_OK;
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    ShiftRtpTime(buffer, shift);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    gst_buffer_list_foreach(list, ShiftListItem, &shift);
    GST_PAD_PROBE_INFO_DATA(info) = list;
  }
  return GST_PAD_PROBE_OK;
}

void OnMediaConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer) {
  GstElement* element = gst_rtsp_media_get_element(media);
  GstElement* pay = gst_bin_get_by_name(GST_BIN(element), "pay0");
  if (pay != nullptr) {
    GstPad* src = gst_element_get_static_pad(pay, "src");
    gst_pad_add_probe(src, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      OnRtpOut, nullptr, nullptr);
    gst_object_unref(src);
    gst_object_unref(pay);
  }
  gst_object_unref(element);
}

gboolean OnClockJump(gpointer) {
  gClockShift += gClockJumpTicks;
  std::printf("fake-camera: clock moved\n");
  std::fflush(stdout);
  return G_SOURCE_CONTINUE;
}

// A viewer of our own keeps the shared stream running from start to end. GStreamer's RTSP
// server aborts (gst_rtsp_media_get_rates) when a PLAY reaches a shared stream that was
// just built and has sent nothing yet, which two clients connecting at once can hit; with
// the stream always running no client ever meets a fresh one. The address line is printed
// once this viewer receives pictures, so whoever waits for it finds the camera streaming.
struct TWarmViewer {
  GstElement* pipeline = nullptr;
  std::string announce;
  int announceAfterMs = 0;  // of streaming
  gint64 firstUs = -1;      // its first packet, on the streaming thread
  std::atomic<bool> announced{false};
};

// How the own viewer introduces itself, so that it alone is served before the announcement.
const char kWarmAgent[] = "fake-camera own viewer";

gboolean Announce(gpointer data) {
  auto* w = static_cast<TWarmViewer*>(data);
  if (!w->announced.exchange(true)) {
    std::printf("%s\n", w->announce.c_str());
    std::fflush(stdout);
  }
  return G_SOURCE_REMOVE;
}

void OnWarmPicture(GstElement*, GstBuffer*, GstPad*, gpointer data) {
  auto* w = static_cast<TWarmViewer*>(data);
  const gint64 now = g_get_monotonic_time();
  if (w->firstUs < 0) w->firstUs = now;
  if (!w->announced.load() && now - w->firstUs >= gint64{w->announceAfterMs} * 1000)
    g_idle_add(Announce, w);
}

gboolean OnWarmBus(GstBus*, GstMessage* message, gpointer data) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    std::fprintf(stderr, "fake-camera: own viewer failed (%s); serving without it\n",
                 error ? error->message : "unknown error");
    if (error) g_error_free(error);
    Announce(data);
  }
  return G_SOURCE_CONTINUE;
}

bool StartWarmViewer(const TOptions& o, const std::string& path, int port, TWarmViewer& w) {
  GError* error = nullptr;
  const std::string launch = std::string("rtspsrc name=src protocols=") +
                             (o.udpOnly ? "udp" : "tcp") +
                             " latency=0 ! fakesink name=sink signal-handoffs=true sync=false";
  w.pipeline = gst_parse_launch(launch.c_str(), &error);
  if (w.pipeline == nullptr) {
    if (error) g_error_free(error);
    return false;
  }
  GstElement* src = gst_bin_get_by_name(GST_BIN(w.pipeline), "src");
  std::string url = "rtsp://" + o.address + ":" + std::to_string(port) + path;
  g_object_set(src, "location", url.c_str(), "user-id", o.user.c_str(), "user-pw",
               o.password.c_str(), "user-agent", kWarmAgent, nullptr);
  gst_object_unref(src);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(w.pipeline), "sink");
  g_signal_connect(sink, "handoff", G_CALLBACK(OnWarmPicture), &w);
  gst_object_unref(sink);
  GstBus* bus = gst_element_get_bus(w.pipeline);
  gst_bus_add_watch(bus, OnWarmBus, &w);
  gst_object_unref(bus);
  gst_element_set_state(w.pipeline, GST_STATE_PLAYING);
  return true;
}

// How each viewer's requests are bent: --redirect refuses a DESCRIBE of the advertised path
// with 302 and the stream's real place; --join-mid-gop refuses other viewers' DESCRIBE until
// the announcement and drops PLAY's Range, whose seek would restart the shared stream.
struct TViewerHooks {
  bool redirect = false;
  std::string advertised;
  std::string location;  // absolute URL, known once the port is bound
  bool joinMidGop = false;
  const std::atomic<bool>* announced = nullptr;
  // The second stream: its path, whether it is still served, and the connections that
  // asked for it (main loop only).
  std::string secondPath;
  bool secondServed = true;
  std::set<GstRTSPClient*> secondViewers;
  GstRTSPServer* server = nullptr;
};

void PrintSecondViewers(const TViewerHooks& h) {
  std::printf("fake-camera: second stream viewers %zu\n", h.secondViewers.size());
  std::fflush(stdout);
}

GstRTSPStatusCode OnPreDescribe(GstRTSPClient*, GstRTSPContext* ctx, gpointer data) {
  const auto* h = static_cast<const TViewerHooks*>(data);
  gchar* agent = nullptr;
  if (h->joinMidGop && !h->announced->load() &&
      (gst_rtsp_message_get_header(ctx->request, GST_RTSP_HDR_USER_AGENT, &agent, 0) !=
           GST_RTSP_OK ||
       std::strcmp(agent, kWarmAgent) != 0))
    return GST_RTSP_STS_SERVICE_UNAVAILABLE;
  if (h->redirect && ctx->uri != nullptr && ctx->uri->abspath != nullptr &&
      h->advertised == ctx->uri->abspath)
    return GST_RTSP_STS_MOVE_TEMPORARILY;
  if (ctx->uri != nullptr && ctx->uri->abspath != nullptr && h->secondServed &&
      h->secondPath == ctx->uri->abspath) {
    auto* hooks = static_cast<TViewerHooks*>(data);
    if (hooks->secondViewers.insert(ctx->client).second) PrintSecondViewers(*hooks);
  }
  return GST_RTSP_STS_OK;
}

void OnClientClosed(GstRTSPClient* client, gpointer data) {
  auto* h = static_cast<TViewerHooks*>(data);
  if (h->secondViewers.erase(client) != 0) PrintSecondViewers(*h);
}

// SIGUSR2: the second stream is no longer served; its viewers are cut off.
GstRTSPFilterResult CutSecondViewer(GstRTSPServer*, GstRTSPClient* client, gpointer data) {
  const auto* h = static_cast<const TViewerHooks*>(data);
  return h->secondViewers.count(client) != 0 ? GST_RTSP_FILTER_REMOVE : GST_RTSP_FILTER_KEEP;
}

gboolean OnStopSecondStream(gpointer data) {
  auto* h = static_cast<TViewerHooks*>(data);
  if (!h->secondServed) return G_SOURCE_CONTINUE;
  h->secondServed = false;
  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(h->server);
  gst_rtsp_mount_points_remove_factory(mounts, h->secondPath.c_str());
  g_object_unref(mounts);
  gst_rtsp_server_client_filter(h->server, CutSecondViewer, h);
  std::printf("fake-camera: second stream stopped\n");
  std::fflush(stdout);
  return G_SOURCE_CONTINUE;
}

void OnSendMessage(GstRTSPClient*, GstRTSPContext*, GstRTSPMessage* message, gpointer data) {
  GstRTSPStatusCode code = GST_RTSP_STS_OK;
  if (gst_rtsp_message_get_type(message) == GST_RTSP_MESSAGE_RESPONSE &&
      gst_rtsp_message_parse_response(message, &code, nullptr, nullptr) == GST_RTSP_OK &&
      code == GST_RTSP_STS_MOVE_TEMPORARILY)
    gst_rtsp_message_add_header(message, GST_RTSP_HDR_LOCATION,
                                static_cast<const TViewerHooks*>(data)->location.c_str());
}

GstRTSPStatusCode OnPrePlay(GstRTSPClient*, GstRTSPContext* ctx, gpointer) {
  gst_rtsp_message_remove_header(ctx->request, GST_RTSP_HDR_RANGE, -1);
  return GST_RTSP_STS_OK;
}

void OnClientConnected(GstRTSPServer*, GstRTSPClient* client, gpointer data) {
  const auto* h = static_cast<const TViewerHooks*>(data);
  g_signal_connect(client, "pre-describe-request", G_CALLBACK(OnPreDescribe), data);
  g_signal_connect(client, "closed", G_CALLBACK(OnClientClosed), data);
  if (h->redirect) g_signal_connect(client, "send-message", G_CALLBACK(OnSendMessage), data);
  if (h->joinMidGop) g_signal_connect(client, "pre-play-request", G_CALLBACK(OnPrePlay), data);
}

gboolean OnSignal(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions o;
  int rc = ParseArgs(argc, argv, o);
  if (rc != 0) return rc < 0 ? 0 : rc;
  gst_init(nullptr, nullptr);
  const bool h265 = o.codec == "h265";
  const char* encoder = h265 ? "x265enc" : "x264enc";
  const char* payloader = h265 ? "rtph265pay" : "rtph264pay";
  if (!HasElement(encoder) || !HasElement(payloader) || !HasElement("videotestsrc")) {
    std::fprintf(stderr, "fake-camera: GStreamer elements %s/%s/videotestsrc missing\n", encoder,
                 payloader);
    return 1;
  }

  const bool audioOk =
      o.audio.empty() || (HasElement("audiotestsrc") &&
                          (o.audio == "pcma" ? HasElement("alawenc") && HasElement("rtppcmapay")
                                             : !AacEncoder().empty() && HasElement("rtpmp4gpay")));
  if (!audioOk) {
    std::fprintf(stderr, "fake-camera: GStreamer elements for --audio %s missing\n",
                 o.audio.c_str());
    return 1;
  }

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GstRTSPServer* server = gst_rtsp_server_new();
  gst_rtsp_server_set_address(server, o.address.c_str());
  gst_rtsp_server_set_service(server, std::to_string(o.port).c_str());

  GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
  gst_rtsp_media_factory_set_launch(factory, Pipeline(o, false).c_str());
  gst_rtsp_media_factory_set_shared(factory, TRUE);  // one encoder for every viewer
  gClockJumpTicks = static_cast<uint32_t>(static_cast<int64_t>(o.clockJumpSeconds) * 90000);
  g_signal_connect(factory, "media-configure", G_CALLBACK(OnMediaConfigure), nullptr);
  if (o.udpOnly) gst_rtsp_media_factory_set_protocols(factory, GST_RTSP_LOWER_TRANS_UDP);
  // RTP over UDP from ports on the camera's own address, so its packets come from there, as
  // from a real camera (not from 127.0.0.1, the source the system picks for any loopback
  // address).
  GstRTSPAddressPool* pool = gst_rtsp_address_pool_new();
  gst_rtsp_address_pool_add_range(pool, o.address.c_str(), o.address.c_str(), 60000, 61999, 0);
  gst_rtsp_media_factory_set_address_pool(factory, pool);
  gst_rtsp_media_factory_add_role(factory, "viewer", GST_RTSP_PERM_MEDIA_FACTORY_ACCESS,
                                  G_TYPE_BOOLEAN, TRUE, GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT,
                                  G_TYPE_BOOLEAN, TRUE, nullptr);
  // The second stream: an encoder of its own per viewer, so one that is being built never
  // meets a second PLAY (see TWarmViewer), and nothing is encoded while nobody looks.
  GstRTSPMediaFactory* second = gst_rtsp_media_factory_new();
  gst_rtsp_media_factory_set_launch(second, Pipeline(o, true).c_str());
  g_signal_connect(second, "media-configure", G_CALLBACK(OnMediaConfigure), nullptr);
  if (o.udpOnly) gst_rtsp_media_factory_set_protocols(second, GST_RTSP_LOWER_TRANS_UDP);
  gst_rtsp_media_factory_set_address_pool(second, pool);
  g_object_unref(pool);
  gst_rtsp_media_factory_add_role(second, "viewer", GST_RTSP_PERM_MEDIA_FACTORY_ACCESS,
                                  G_TYPE_BOOLEAN, TRUE, GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT,
                                  G_TYPE_BOOLEAN, TRUE, nullptr);

  GstRTSPAuth* auth = gst_rtsp_auth_new();
  GstRTSPToken* token =
      gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, "viewer", nullptr);
  int methods = 0;
  if (o.auth != "digest") {
    gchar* basic = gst_rtsp_auth_make_basic(o.user.c_str(), o.password.c_str());
    gst_rtsp_auth_add_basic(auth, basic, token);
    g_free(basic);
    methods |= GST_RTSP_AUTH_BASIC;
  }
  if (o.auth != "basic") {
    gst_rtsp_auth_add_digest(auth, o.user.c_str(), o.password.c_str(), token);
    methods |= GST_RTSP_AUTH_DIGEST;
  }
  gst_rtsp_auth_set_supported_methods(auth, static_cast<GstRTSPAuthMethod>(methods));
  gst_rtsp_token_unref(token);
  gst_rtsp_server_set_auth(server, auth);
  g_object_unref(auth);

  // The stream's real place; with --redirect the advertised path only points there.
  const std::string served = o.redirect ? kRedirectedFolder + o.path : o.path;
  TWarmViewer warm;
  TViewerHooks hooks;
  hooks.redirect = o.redirect;
  hooks.advertised = o.path;
  hooks.joinMidGop = o.joinMidGop;
  hooks.announced = &warm.announced;
  hooks.secondPath = o.subPath;
  hooks.server = server;
  g_signal_connect(server, "client-connected", G_CALLBACK(OnClientConnected), &hooks);
  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
  gst_rtsp_mount_points_add_factory(mounts, served.c_str(), factory);
  gst_rtsp_mount_points_add_factory(mounts, o.subPath.c_str(), second);
  g_object_unref(mounts);

  GError* error = nullptr;
  GSource* source = gst_rtsp_server_create_source(server, nullptr, &error);
  if (source == nullptr) {
    std::fprintf(stderr, "fake-camera: cannot listen on %s:%d: %s\n", o.address.c_str(), o.port,
                 error ? error->message : "unknown error");
    return 1;
  }
  g_source_attach(source, nullptr);
  g_source_unref(source);

  g_unix_signal_add(SIGINT, OnSignal, loop);
  g_unix_signal_add(SIGTERM, OnSignal, loop);
  g_unix_signal_add(SIGUSR1, OnClockJump, nullptr);
  g_unix_signal_add(SIGUSR2, OnStopSecondStream, &hooks);
  int port = gst_rtsp_server_get_bound_port(server);
  hooks.location = "rtsp://" + o.address + ":" + std::to_string(port) + served;
  warm.announceAfterMs = o.joinMidGop ? 1000 : 0;
  warm.announce = "fake-camera: rtsp://" + o.address + ":" + std::to_string(port) + o.path;
  if (!StartWarmViewer(o, served, port, warm)) {
    std::fprintf(stderr, "fake-camera: GStreamer element rtspsrc missing; serving without own viewer\n");
    Announce(&warm);
  }
  g_main_loop_run(loop);

  if (warm.pipeline != nullptr) {
    gst_element_set_state(warm.pipeline, GST_STATE_NULL);
    gst_object_unref(warm.pipeline);
  }
  g_object_unref(server);
  g_main_loop_unref(loop);
  return 0;
}

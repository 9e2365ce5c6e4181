// fake-camera: serves a moving H.264 test pattern with a running clock over RTSP on one
// loopback address, behind Basic or Digest authentication, until SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <glib-unix.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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
};

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: fake-camera [--address 127.0.0.1] [--port 8554] "
               "[--path /Streaming/Channels/101] [--user admin] [--password 12345] "
               "[--size 704x576] [--fps 25] [--gop FRAMES] [--bitrate KBIT] "
               "[--auth basic|digest|any]\n"
               "Serves rtsp://ADDRESS:PORT/PATH on a loopback address until SIGINT or SIGTERM;\n"
               "--port 0 picks a free port. The first line on standard output names the stream.\n");
}

bool ParseInt(const char* text, int low, int high, int& out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < low || v > high) return false;
  out = static_cast<int>(v);
  return true;
}

bool IsLoopback(const std::string& address) {
  in_addr a{};
  if (inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

// Returns 0 to go on, otherwise the exit code.
int ParseArgs(int argc, char** argv, TOptions& o) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return -1;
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
    else if (arg == "--password") o.password = v;
    else if (arg == "--fps") ok = ParseInt(v, 1, 120, o.fps);
    else if (arg == "--gop") ok = ParseInt(v, 1, 10000, o.gop);
    else if (arg == "--bitrate") ok = ParseInt(v, 16, 100000, o.bitrateKbit);
    else if (arg == "--auth") {
      o.auth = v;
      ok = o.auth == "basic" || o.auth == "digest" || o.auth == "any";
    } else if (arg == "--size") {
      std::string s = v;
      size_t x = s.find('x');
      ok = x != std::string::npos && ParseInt(s.substr(0, x).c_str(), 16, 4096, o.width) &&
           ParseInt(s.substr(x + 1).c_str(), 16, 4096, o.height) && o.width % 2 == 0 &&
           o.height % 2 == 0;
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
  if (!IsLoopback(o.address)) {
    std::fprintf(stderr, "fake-camera: %s is not a loopback address (127.0.0.0/8)\n",
                 o.address.c_str());
    return 2;
  }
  if (o.path.empty() || o.path[0] != '/') o.path = "/" + o.path;
  if (o.gop == 0) o.gop = o.fps;
  return 0;
}

bool HasElement(const char* name) {
  GstElementFactory* f = gst_element_factory_find(name);
  if (f == nullptr) return false;
  gst_object_unref(f);
  return true;
}

std::string Pipeline(const TOptions& o) {
  std::string p = "( videotestsrc is-live=true pattern=smpte horizontal-speed=4 ! video/x-raw,width=" +
                  std::to_string(o.width) + ",height=" + std::to_string(o.height) +
                  ",framerate=" + std::to_string(o.fps) + "/1";
  if (HasElement("clockoverlay"))
    p += " ! clockoverlay time-format=\"%H:%M:%S\" font-desc=\"Sans 24\"";
  p += " ! videoconvert ! x264enc speed-preset=ultrafast tune=zerolatency key-int-max=" +
       std::to_string(o.gop) + " bitrate=" + std::to_string(o.bitrateKbit) +
       " ! video/x-h264,profile=constrained-baseline ! rtph264pay name=pay0 pt=96 "
       "config-interval=-1 )";
  return p;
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
  if (!HasElement("x264enc") || !HasElement("rtph264pay") || !HasElement("videotestsrc")) {
    std::fprintf(stderr, "fake-camera: GStreamer elements x264enc/rtph264pay/videotestsrc missing\n");
    return 1;
  }

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GstRTSPServer* server = gst_rtsp_server_new();
  gst_rtsp_server_set_address(server, o.address.c_str());
  gst_rtsp_server_set_service(server, std::to_string(o.port).c_str());

  GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
  gst_rtsp_media_factory_set_launch(factory, Pipeline(o).c_str());
  gst_rtsp_media_factory_set_shared(factory, TRUE);  // one encoder for every viewer
  gst_rtsp_media_factory_add_role(factory, "viewer", GST_RTSP_PERM_MEDIA_FACTORY_ACCESS,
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

  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
  gst_rtsp_mount_points_add_factory(mounts, o.path.c_str(), factory);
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
  std::printf("fake-camera: rtsp://%s:%d%s\n", o.address.c_str(),
              gst_rtsp_server_get_bound_port(server), o.path.c_str());
  std::fflush(stdout);
  g_main_loop_run(loop);

  g_object_unref(server);
  g_main_loop_unref(loop);
  return 0;
}

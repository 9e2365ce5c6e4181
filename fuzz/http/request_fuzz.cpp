// Requests as clients might send them: an Authorization header value, a newline, then the
// decoded request path. Runs the whole handler against settings with credentials and a few
// cameras whose capture fails, so nothing is written.
//   fuzz_http_request fuzz/http/corpus/request
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/request_parsing.h"
#include "http/snapshot_service.h"

namespace {

TPellmarSettings& Settings() {
  static TPellmarSettings s;
  static const bool filled = [] {
    s.General.http_username = "operator";
    s.General.http_password = "s3cret";
    for (const char* name : {"Cam1", "Камера", "Off", "NoHttp"}) {
      THikVisionCAMSettings cam;
      cam.name = name;
      cam.enabled = std::string_view(name) != "Off";
      cam.http_enabled = std::string_view(name) != "NoHttp";
      s.AddCamera(cam);
    }
    return true;
  }();
  (void)filled;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TSnapshotService service(&Settings(), "/nonexistent-pvs-fuzz/");
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  TSnapshotRequest request;
  if (newline == std::string_view::npos) {
    request.Document.assign(input);
  } else {
    request.AuthExists = DecodeBasicAuthorization(input.substr(0, newline), request.AuthUsername,
                                                  request.AuthPassword);
    request.Document.assign(input.substr(newline + 1));
  }
  std::string camera, resource;
  SplitSnapshotPath(request.Document, camera, resource);
  TSnapshotReply reply;
  service.OnHTTPCommandGet(request, reply);
  // Only the statuses of the reply table may come out.
  if (reply.ResponseNo != 200 && reply.ResponseNo != 401 && reply.ResponseNo != 402)
    __builtin_trap();
  return 0;
}

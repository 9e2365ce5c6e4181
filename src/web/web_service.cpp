/*
 * Serves the browser interface: each request the HTTP server hands over goes through Handle, which
 * wraps Route, turns an exception into a 500 and counts the reply by status. Route reports old
 * login failures, checks credentials, then the method, and only then matches the path and calls
 * the handler that fills the response with a page, JSON, a file range, a stream or metrics text.
 * Handlers run on several threads at once, reading the settings and calling the FSources functions
 * without a lock of their own; the reply, failure and recorded-bytes counters are shared under
 * FCountLock. Sources, status line and clock are likewise read without a lock, so they must be in
 * place before Start.
 */
#include "web/web_service.h"

#include <unistd.h>
#include <limits>

#include <chrono>
#include <cstring>
#include <ctime>
#include <iterator>

#include <fmt/format.h>

#include "base/failure.h"
#include "http/http_server.h"
#include "http/request_parsing.h"
#include "settings/camera_name.h"
#include "web/web_archive.h"
#include "web/web_export.h"
#include "web/web_pages.h"
#include "web/web_text.h"

namespace {

// Browsers open a handful of connections per page; pictures and recordings hold a thread
// only while their answer is made (files are sent by the connection thread).
constexpr size_t kMaxRequestThreads = 64;

// The charset parameter asks browsers to send the name and password encoded as UTF-8, so non-ASCII
// credentials can match the settings.
constexpr const char* kRealm = "Basic realm=\"pellmar_video_server\", charset=\"UTF-8\"";
// Pages carry their scripts and styles inline and load nothing from elsewhere.
constexpr const char* kPagePolicy =
    "default-src 'self'; img-src 'self' blob: data:; media-src 'self'; "
    "style-src 'unsafe-inline'; script-src 'unsafe-inline'";

// Replaces status, type and body but leaves the headers alone, so callers may add theirs before or
// after it. The 416 answer in Recording relies on this to keep the Accept-Ranges header it has
// already set.
void Text(THttpResponse& r, int status, std::string text) {
  r.Status = status;
  r.ContentType = "text/plain; charset=utf-8";
  r.Body = std::move(text);
}

// Success answers only, since the status is fixed at 200. The body is taken as finished JSON text;
// no-store keeps a polling script from being given an earlier state out of the browser's cache.
void Json(THttpResponse& r, std::string body) {
  r.Status = 200;
  r.ContentType = "application/json; charset=utf-8";
  r.Body = std::move(body);
  r.Headers.emplace_back("Cache-Control", "no-store");
}

// Adds the page policy and nosniff to each page. A page that began to load a script, style or
// picture from another host would be blocked by the browser until kPagePolicy allowed it.
void Html(THttpResponse& r, std::string body) {
  r.Status = 200;
  r.ContentType = "text/html; charset=utf-8";
  r.Body = std::move(body);
  r.Headers.emplace_back("Cache-Control", "no-store");
  r.Headers.emplace_back("Content-Security-Policy", kPagePolicy);
  r.Headers.emplace_back("X-Content-Type-Options", "nosniff");
}

// Day and time are apart because the recordings list sends them as two JSON fields.
struct TLocalTime {
  std::string Day, Time;
};

// Uses localtime_r, as request threads run this at the same time and localtime shares one buffer.
// The tm fields count years from 1900 and months from 0: tm_mday 18, tm_mon 11, tm_year 126 gives
// "18.12.2026".
TLocalTime LocalTime(int64_t seconds) {
  const auto t = static_cast<time_t>(seconds);
  tm local{};
  localtime_r(&t, &local);
  const int y = local.tm_year + 1900, mo = local.tm_mon + 1;
  return {fmt::format("{:02}.{:02}.{:04}", local.tm_mday, mo, y),
          fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec)};
}

// Wall clock, because the start time taken from it is compared with file modification times in
// Metrics. Intervals between logins use the monotonic clock in Route instead.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An API error as the API's clients read it.
void JsonError(THttpResponse& response, int status, const std::string& text) {
  // JsonString supplies the quotes around the text, so the format has none; the doubled braces are
  // how fmt writes a literal one. The status is repeated in the body for scripts that look only
  // there.
  response.Status = status;
  response.ContentType = "application/json";
  response.Body = fmt::format("{{\"error\":{},\"status\":{}}}", JsonString(text), status);
}

// A refusal: JSON under /api/, where scripts read it, else plain text.
void Fail(THttpResponse& response, bool api, int status, const std::string& text) {
  if (api)
    JsonError(response, status, text);
  else
    Text(response, status, text);
}

// Works from the raw target, for Handle, which has no split path at hand once Route has thrown.
// Route applies the same test itself; the two must agree, or an error's format would depend on
// where it arose.
bool IsApi(const std::string& target) {
  const std::vector<std::string> path = SplitWebPath(target);
  return !path.empty() && path[0] == "api";
}

// A decimal number in min..max, or false.
bool ParseBounded(const std::string& text, int64_t min, int64_t max, int64_t& value) {
  // Eighteen digits fit in int64_t whatever they are (the largest is 999999999999999999, below
  // about 9.22e18), so the loop cannot overflow and needs no check at each step. Empty text is
  // refused here, so callers with an optional parameter test for empty first.
  if (text.empty() || text.size() > 18) return false;
  // From here on value changes even when the answer is false: "12x" leaves 12 in it. Callers must
  // drop the value on false, as EventsJson does by answering 400.
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= min && value <= max;
}

// Journal rows as JSON objects, comma-separated, at the end of out (withId: the API's "id").
template <typename TIterator>
void AppendEventRows(std::string& out, TIterator first, TIterator last, bool withId) {
  // Taking iterators lets one body serve both orders: EventsJson passes the rows as they come,
  // newest first, and TimelineJson passes reverse iterators to get oldest first. An empty range
  // appends nothing, leaving "[]" between the callers' brackets.
  TIsoLocalTimes times;
  for (TIterator it = first; it != last; ++it) {
    if (it != first) out += ',';
    out += '{';
    if (withId) fmt::format_to(std::back_inserter(out), "\"id\":{},", it->Id);
    out += "\"time\":\"";
    times.Append(out, it->TimeMs);
    out += "\",\"camera\":";
    AppendJsonString(out, it->Camera);
    out += ",\"kind\":";
    AppendJsonString(out, it->Kind);
    out += ",\"detail\":";
    AppendJsonString(out, it->Detail);
    out += '}';
  }
}

}  // namespace

// FLostSince is built from FSources.Events and not from the parameter, which has been moved from
// by then. This needs FSources to stay declared before FLostSince in the class, as members are
// initialised in order of declaration.
TWebService::TWebService(const TPellmarSettings* settings, TWebSources sources)
    : FSettings(settings), FSources(std::move(sources)), FStartedAt(NowSeconds()),
      FLostSince(FSources.Events) {}

// The server's handler holds a pointer to this object, so the server has to be stopped before the
// members the handlers use are destroyed.
TWebService::~TWebService() { Stop(); }

// FServer is set only after a successful Start, so its presence tells which port is valid. After
// Stop the answer is the configured port again.
uint16_t TWebService::Port() const { return FServer ? FBoundPort.load() : FPort; }

std::string TWebService::Start() {
  // A second Start while running changes nothing and reports success; a new port or address takes
  // effect only after Stop and another Start.
  if (FServer) return {};
  auto server = std::make_unique<THttpServer>(
      [this](const THttpRequest& req, THttpResponse& res) { Handle(req, res); }, FLimits,
      kMaxRequestThreads, THttpClock());
  // The server stays in a local variable until it is bound, so a failed Bind leaves FServer null
  // and Start can be called again, for example with another port.
  const std::string address = FBindAddress.empty() ? "0.0.0.0" : FBindAddress;
  const int err = server->Bind(address, FPort);
  if (err != 0)
    return fmt::format("Веб-интерфейс: не удалось открыть порт {} на адресе {} ({})", FPort,
                       address, std::strerror(err));
  FBoundPort = server->Port();
  // Requests may be handled from this call on, before FServer is assigned below. That works
  // because no handler reads FServer; one that called Port() would break it.
  server->Start();
  FServer = std::move(server);
  return {};
}

// May be called more than once, and is by the destructor after an explicit Stop. The server goes
// first, so no handler can note another failed login after the final report.
void TWebService::Stop() {
  if (FServer) {
    FServer->Stop();
    FServer.reset();
  }
  // The largest possible time puts every counted minute in the past, so counts that would
  // otherwise wait for their minute to end are written now.
  ReportFailedLogins(std::numeric_limits<int64_t>::max());
}

// Route may have set headers, a body or a file before it threw, so the response is replaced by an
// empty one before the error is written. Counting comes after the try block, so a 500 is counted
// like any other status.
void TWebService::Handle(const THttpRequest& request, THttpResponse& response) {
  try {
    Route(request, response);
  } catch (...) {
    response = THttpResponse{};
    Fail(response, IsApi(request.Target), 500, "Внутренняя ошибка");
    pvs::base::LogCaught(FStatusLine, "Веб-интерфейс: запрос не обработан");
  }
  Count(response.Status);
}

// The first reply with a status creates its entry at zero, so the metrics list only statuses that
// have occurred.
void TWebService::Count(int status) {
  std::lock_guard guard(FCountLock);
  ++FReplies[status];
}

void TWebService::SetStatusLine(std::function<void(const std::string& line)> statusLine) {
  FStatusLine = std::move(statusLine);
}

void TWebService::SetMonotonicClock(std::function<int64_t()> nowMs) { FNowMs = std::move(nowMs); }

// Runs at the start of each request, so the usual case of nothing counted returns before taking
// the lock. The lock covers both taking and writing the lines, so two requests cannot mix their
// batches. Lines taken while no status line is set are dropped.
void TWebService::ReportFailedLogins(int64_t nowMs) {
  if (FFailedLogins.Empty()) return;
  std::lock_guard guard(FReportLock);
  for (const std::string& line : FFailedLogins.TakeLines(nowMs))
    if (FStatusLine) FStatusLine(line);
}

bool TWebService::Authorized(const THttpRequest& request, bool& presented) const {
  presented = false;
  const THikVisionGeneralSettings& general = FSettings->General;
  // Access is open only when both name and password are empty. With just one of them set,
  // credentials are still required and both parts must match, the empty one included.
  if (general.http_username.empty() && general.http_password.empty()) return true;
  std::string user, password;
  bool exists = false;
  if (const std::string* auth = request.Header("Authorization"))
    exists = DecodeBasicAuthorization(*auth, user, password);
  // Tells a wrong password from a missing one: a browser's first request usually carries no
  // credentials and must not count as a failed login. A header that does not decode counts as not
  // presented.
  presented = exists;
  // Both comparisons always run, so the timing tells nothing about which one failed.
  const bool userOk = ConstantTimeEquals(user, general.http_username);
  const bool passwordOk = ConstantTimeEquals(password, general.http_password);
  return exists && (userOk & passwordOk);
}

// A camera that is unknown and one that is not running both give null, so Route answers the same
// 404 for either. The pointer goes into the settings, which must not change while the request uses
// it.
const THikVisionCAMSettings* TWebService::Camera(const std::string& name) const {
  int32_t index = -1;
  const THikVisionCAMSettings* camera = FSettings->FindByName(name, index);
  return camera != nullptr && CameraRuns(*camera) ? camera : nullptr;
}

void TWebService::Route(const THttpRequest& request, THttpResponse& response) {
  const int64_t nowMs = FNowMs ? FNowMs()
                               : std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count();
  // Counts of past minutes go out with the next request; the rest when the service stops.
  ReportFailedLogins(nowMs);
  const std::vector<std::string> path = SplitWebPath(request.Target);
  const bool api = !path.empty() && path[0] == "api";
  bool presented = false;
  // Comes before the method and path checks, so a client without valid credentials gets 401 for
  // any path and learns nothing about which cameras or routes exist.
  if (!Authorized(request, presented)) {
    if (presented) FFailedLogins.Note(request.Peer, nowMs);
    Fail(response, api, 401, "Нужны имя пользователя и пароль.");
    response.Headers.emplace_back("WWW-Authenticate", kRealm);
    return;
  }
  // HEAD takes the same path as GET from here, so handlers do the full work for it and do not look
  // at the method.
  if (request.Method != "GET" && request.Method != "HEAD") {
    Fail(response, api, 405, "Только чтение: GET и HEAD.");
    response.Headers.emplace_back("Allow", "GET, HEAD");
    return;
  }
  // Shared by the wall and the camera page. Without a CameraState source the tile shows the
  // defaults of TWebCameraState, "offline" and "idle".
  auto tileOf = [this](const THikVisionCAMSettings& c) {
    return TWebTile{c.name, c.description,
                    FSources.CameraState ? FSources.CameraState(c) : TWebCameraState{}};
  };
  const size_t n = path.size();
  if (n == 0) {
    std::vector<TWebTile> tiles;
    for (int32_t i = 0; i < FSettings->Count(); ++i) {
      const THikVisionCAMSettings* c = FSettings->GetItem(i);
      if (CameraRuns(*c)) tiles.push_back(tileOf(*c));
    }
    return Html(response, WallPage(tiles));
  }
  if (n == 1 && path[0] == "metrics") return Metrics(response);
  if (n == 1 && path[0] == "events") {
    std::vector<std::string> names;
    for (int32_t i = 0; i < FSettings->Count(); ++i)
      if (CameraRuns(*FSettings->GetItem(i))) names.push_back(FSettings->GetItem(i)->name);
    return Html(response, EventsPage(names));
  }
  if (n == 2 && path[0] == "api" && path[1] == "cameras") return CamerasJson(response);
  if (n == 2 && path[0] == "api" && path[1] == "events")
    return EventsJson(request.Target, response);

  // The routes that name a camera, and where its name stands.
  size_t at = 0;
  // The index doubles as the match result: a camera's name never stands first, so 0 means no
  // route. For /recordings/yard/a.mp4 it is 1, for /api/cameras/yard/timeline it is 2. The part
  // counts checked here are what make path[2] and path[3] valid in the dispatch below.
  if ((n == 2 && (path[0] == "camera" || path[0] == "live" || path[0] == "export")) ||
      (n == 3 && path[0] == "recordings"))
    at = 1;
  else if (n == 4 && path[0] == "api" && path[1] == "cameras" &&
           (path[3] == "recordings" || path[3] == "timeline"))
    at = 2;
  if (at == 0) return Fail(response, api, 404, "Не найдено.");
  const THikVisionCAMSettings* camera = Camera(path[at]);
  if (camera == nullptr) return Fail(response, api, 404, "Нет такой камеры.");
  if (path[0] == "camera") return Html(response, CameraPage(tileOf(*camera)));
  if (api && path[3] == "timeline") return TimelineJson(*camera, request.Target, response);
  if (api) return RecordingsJson(*camera, request.Target, response);
  if (path[0] == "recordings") return Recording(*camera, path[2], request, response);
  if (path[0] == "export") return Export(*camera, request.Target, response);
  // What is left is /live/<name>, the last of the matched routes. A new camera route has to be
  // dispatched above this point, or it would be answered with a picture.
  std::shared_ptr<const std::string> jpeg;
  // A camera with http_enabled off, no LivePicture source and a null picture all end in the same
  // 503 and are all counted as failures.
  if (camera->http_enabled && FSources.LivePicture) jpeg = FSources.LivePicture(*camera);
  if (!jpeg) {
    {
      std::lock_guard guard(FCountLock);
      ++FLiveFailures;
    }
    return Text(response, 503, "Нет изображения.");
  }
  response.Status = 200;
  response.ContentType = "image/jpeg";
  response.Body = *jpeg;
  response.Headers.emplace_back("Cache-Control", "no-store");
}

void TWebService::EventsJson(const std::string& target, THttpResponse& response) {
  // Parameters that are absent leave the query's defaults in place; one that is present but
  // malformed ends in a 400, so a mistyped filter does not quietly return unfiltered rows.
  pvs::journal::TEventQuery query;
  query.Camera = QueryValue(target, "camera");
  query.Kind = QueryValue(target, "kind");
  // The parsed kind serves only to validate the name; the query itself goes by the text.
  pvs::journal::TEventKind kind{};
  if (!query.Kind.empty() && !pvs::journal::KindFromName(query.Kind, kind))
    return JsonError(response, 400, "Неизвестный вид события: " + query.Kind + ".");
  // The two bounds share one check through pointers to the query's fields, and the key also goes
  // into the error text.
  for (const auto& [key, field] :
       {std::pair{"from", &query.FromMs}, std::pair{"to", &query.ToMs}}) {
    const std::string text = QueryValue(target, key);
    if (!text.empty() && !ParseIsoTime(text, *field))
      return JsonError(response, 400,
                       std::string("Время ") + key +
                           " нужно в виде ISO 8601 со смещением от UTC, например "
                           "2026-12-18T14:32:00+03:00.");
  }
  int64_t limit = 100;
  // The lower bound of 1 matters further down: with a limit of 0 an empty result would count as a
  // full page, and rows.back() would be called on an empty vector.
  if (const std::string text = QueryValue(target, "limit");
      !text.empty() && !ParseBounded(text, 1, 1000, limit))
    return JsonError(response, 400, "limit: число от 1 до 1000.");
  query.Limit = static_cast<int>(limit);
  if (const std::string text = QueryValue(target, "before");
      !text.empty() &&
      !ParseBounded(text, 1, std::numeric_limits<int64_t>::max() / 10, query.BeforeId))
    return JsonError(response, 400, "before: номер события.");
  const std::vector<pvs::journal::TEventRow> rows =
      FSources.Events ? FSources.Events(query) : std::vector<pvs::journal::TEventRow>{};
  std::string out = "{\"events\":[";
  AppendEventRows(out, rows.begin(), rows.end(), true);
  out += "],\"next\":";
  // A full page may have more behind it: the next one starts before its last row.
  out += rows.size() == static_cast<size_t>(query.Limit) ? std::to_string(rows.back().Id) : "null";
  out += '}';
  response.Status = 200;
  response.ContentType = "application/json";
  response.Body = std::move(out);
  response.Headers.emplace_back("Cache-Control", "no-store");
}

void TWebService::CamerasJson(THttpResponse& response) {
  std::string out = "{\"cameras\":[";
  bool first = true;
  for (int32_t i = 0; i < FSettings->Count(); ++i) {
    const THikVisionCAMSettings* c = FSettings->GetItem(i);
    if (!CameraRuns(*c)) continue;
    const TWebCameraState s = FSources.CameraState ? FSources.CameraState(*c) : TWebCameraState{};
    // Since is asked for each running camera whatever its link state; a negative answer means no
    // loss time is known and becomes null.
    const int64_t since = FLostSince.Since(c->name, s.Link);
    if (!first) out += ',';
    first = false;
    out += fmt::format(
        "{{\"name\":{},\"description\":{},\"link\":{},\"recording\":{},\"reconnects\":{},"
        "\"lost_since\":{},\"live\":{},\"page\":{},\"recordings\":{}}}",
        JsonString(c->name), JsonString(c->description), JsonString(s.Link),
        JsonString(s.Recording), s.Reconnects,
        since < 0 ? std::string("null") : JsonString(IsoLocalTime(since)),
        JsonString("/live/" + UrlSegment(c->name)), JsonString("/camera/" + UrlSegment(c->name)),
        JsonString("/api/cameras/" + UrlSegment(c->name) + "/recordings"));
  }
  out += "]}";
  Json(response, std::move(out));
}

void TWebService::RecordingsJson(const THikVisionCAMSettings& camera, const std::string& target,
                                 THttpResponse& response) {
  size_t page = 0;
  const std::string text = QueryValue(target, "page");
  for (char c : text) {
    // Anything but digits falls back to page 0 instead of an error. The size is tested before each
    // digit is added, so page stays at or below 10000009 and cannot overflow, however long the
    // text is.
    if (c < '0' || c > '9' || page > 1000000) {
      page = 0;
      break;
    }
    page = page * 10 + static_cast<size_t>(c - '0');
  }
  // A missing source or an empty folder name gives an empty list with status 200, not an error.
  const std::string folder = FSources.ArchiveFolder ? FSources.ArchiveFolder(camera) : "";
  const TWebRecordingPage list =
      folder.empty() ? TWebRecordingPage{0, 0, 1, {}} : ListRecordingPage(folder, page, kPageSize, &FDurations);
  // The page number comes from the list and not from the request, so the client sees which page it
  // was actually given.
  std::string out = fmt::format(
      "{{\"camera\":{},\"page\":{},\"pages\":{},\"total\":{},\"page_size\":{},\"recordings\":[",
      JsonString(camera.name), list.Page, list.Pages, list.Total, kPageSize);
  const std::string base = "/recordings/" + UrlSegment(camera.name) + "/";
  for (size_t i = 0; i < list.Items.size(); ++i) {
    const TWebRecording& r = list.Items[i];
    const TLocalTime t = LocalTime(r.StartTime);
    if (i > 0) out += ',';
    out += fmt::format(
        "{{\"file\":{},\"url\":{},\"start\":{},\"start_unix\":{},\"day\":{},\"time\":{},"
        "\"part\":{},\"size\":{},\"modified_unix\":{},\"codec\":{},\"duration\":{}}}",
        JsonString(r.FileName), JsonString(base + UrlSegment(r.FileName)),
        JsonString(IsoLocalTime(r.StartTime * 1000)), r.StartTime, JsonString(t.Day),
        JsonString(t.Time), r.PartNumber, r.Size, r.ModifyTime,
        r.Codec.empty() ? "null" : JsonString(r.Codec),
        r.DurationS < 0 ? std::string("null") : fmt::format("{:.1f}", r.DurationS));
  }
  out += "]}";
  Json(response, std::move(out));
}

void TWebService::TimelineJson(const THikVisionCAMSettings& camera, const std::string& target,
                               THttpResponse& response) {
  const std::string day = QueryValue(target, "day");
  int64_t fromMs = 0, toMs = 0;
  // The bounds are local midnights worked out from the day, and all that follows uses only them;
  // day itself is echoed back after passing this check.
  if (!LocalDayBounds(day, fromMs, toMs))
    return JsonError(response, 400, "day: день в виде ГГГГ-ММ-ДД, например 2026-12-18.");
  const std::string folder = FSources.ArchiveFolder ? FSources.ArchiveFolder(camera) : "";
  const std::vector<TWebSpan> spans = Spans(camera, folder, fromMs, toMs);
  pvs::journal::TEventQuery query;
  query.Camera = camera.name;
  // Asks for the server's own events besides this camera's, so they can appear on its timeline
  // too.
  query.WithServer = true;
  query.FromMs = fromMs;
  query.ToMs = toMs;
  query.Limit = kTimelineEvents;
  std::vector<pvs::journal::TEventRow> rows =
      FSources.Events ? FSources.Events(query) : std::vector<pvs::journal::TEventRow>{};
  // Written once into a string that holds it all: a busy day is megabytes.
  size_t size = 256 + spans.size() * (200 + 3 * camera.name.size());
  for (const auto& r : rows) size += 120 + r.Camera.size() + r.Kind.size() + r.Detail.size();
  std::string out;
  out.reserve(size);
  TIsoLocalTimes times;
  out += "{\"camera\":";
  AppendJsonString(out, camera.name);
  out += ",\"day\":";
  AppendJsonString(out, day);
  out += ",\"from\":\"";
  times.Append(out, fromMs);
  out += "\",\"to\":\"";
  times.Append(out, toMs);
  out += "\",\"recordings\":[";
  const std::string base = "/recordings/" + UrlSegment(camera.name) + "/";
  for (size_t i = 0; i < spans.size(); ++i) {
    const TWebSpan& s = spans[i];
    if (i > 0) out += ',';
    out += "{\"file\":";
    AppendJsonString(out, s.FileName);
    out += ",\"url\":";
    AppendJsonString(out, base + UrlSegment(s.FileName));
    out += ",\"start\":\"";
    times.Append(out, s.StartMs);
    out += "\",\"end\":\"";
    times.Append(out, s.EndMs);
    // Offset goes out in seconds with milliseconds kept, so 1500 becomes 1.500.
    fmt::format_to(std::back_inserter(out), "\",\"offset\":{:.3f},\"growing\":{}}}",
                   static_cast<double>(s.OffsetMs) / 1000, s.Growing);
  }
  out += "],\"events\":[";
  // Oldest first, as the day runs.
  AppendEventRows(out, rows.rbegin(), rows.rend(), false);
  out += "]}";
  response.Status = 200;
  response.ContentType = "application/json";
  response.Body = std::move(out);
  response.Headers.emplace_back("Cache-Control", "no-store");
}

// Timeline and export both get their spans here, so they agree on where a recording starts and
// ends.
std::vector<TWebSpan> TWebService::Spans(const THikVisionCAMSettings& camera,
                                         const std::string& folder, int64_t fromMs, int64_t toMs) {
  if (folder.empty()) return {};
  bool writing = false;
  if (FSources.CameraState) {
    const std::string state = FSources.CameraState(camera).Recording;
    // "waiting" counts as writing as well, since a recording has been begun even though no picture
    // is reaching it at the moment.
    writing = state == "recording" || state == "waiting";
  }
  return RecordingSpans(folder, fromMs, toMs, writing, &FDurations);
}

void TWebService::Recording(const THikVisionCAMSettings& camera, const std::string& file,
                            const THttpRequest& request, THttpResponse& response) {
  const std::string folder = FSources.ArchiveFolder ? FSources.ArchiveFolder(camera) : "";
  uint64_t size = 0;
  // The size is fixed at this point and used for the range and the headers alike, so they stay
  // consistent while the file goes on growing.
  const int fd = folder.empty() ? -1 : OpenListedRecording(folder, file, size);
  if (fd < 0) return Text(response, 404, "Нет такой записи.");
  // The file being written is served as far as it is now.
  uint64_t offset = 0, length = size;
  response.Headers.emplace_back("Accept-Ranges", "bytes");
  response.Headers.emplace_back("Cache-Control", "no-cache");
  if (QueryValue(request.Target, "download") == "1")
    response.Headers.emplace_back("Content-Disposition",
                                  "attachment; filename*=UTF-8''" + UrlSegment(file));
  TByteRange range;
  if (const std::string* header = request.Header("Range")) range = ParseByteRange(*header, size);
  switch (range.Kind) {
    case TByteRange::TKind::Unsatisfiable:
      ::close(fd);
      Text(response, 416, "");
      response.Headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
      return;
    case TByteRange::TKind::Partial:
      response.Status = 206;
      response.Headers.emplace_back("Content-Range",
                                    fmt::format("bytes {}-{}/{}", range.First, range.Last, size));
      offset = range.First;
      // Both ends of a byte range are inclusive, hence the + 1: bytes 200-499 of a 1000-byte file
      // give length 300 and "bytes 200-499/1000".
      length = range.Last - range.First + 1;
      break;
    case TByteRange::TKind::Whole:
      response.Status = 200;
      break;
  }
  response.ContentType = "video/mp4";
  response.File = std::make_shared<THttpFileBody>(fd, offset, length);
}

void TWebService::Export(const THikVisionCAMSettings& camera, const std::string& target,
                         THttpResponse& response) {
  int64_t fromMs = 0, toMs = 0;
  if (!ParseIsoTime(QueryValue(target, "from"), fromMs) ||
      !ParseIsoTime(QueryValue(target, "to"), toMs))
    return Text(response, 400,
                "Начало и конец отрезка (from, to) нужны в виде ISO 8601 со смещением от UTC, "
                "например 2026-12-18T14:32:00+03:00.");
  // Order is checked before length, as a reversed span has a negative difference and would pass
  // the limit below.
  if (fromMs >= toMs) return Text(response, 400, "Конец отрезка должен быть позже начала.");
  if (toMs - fromMs > kMaxExportMs) return Text(response, 400, "Отрезок длиннее часа.");
  const std::string folder = FSources.ArchiveFolder ? FSources.ArchiveFolder(camera) : "";
  const std::vector<TWebSpan> spans = Spans(camera, folder, fromMs, toMs);
  // These defaults are the answer when no recording touches the span. Open receives both by
  // reference, so that a failure there can carry its own status and text.
  int status = 404;
  std::string error = "Нет записей за этот отрезок.";
  std::shared_ptr<TSpanExport> made;
  if (!spans.empty())
    made = TSpanExport::Open(folder, PlanExport(spans, fromMs, toMs), status, error);
  if (!made) return Text(response, status, error);
  response.Status = 200;
  response.ContentType = "video/mp4";
  response.Headers.emplace_back("Cache-Control", "no-store");
  // The plain name for every client; the camera's own name for those that read UTF-8.
  const std::string times = ExportFileName("", fromMs, toMs);  // "_<from>_<to>.mp4"
  response.Headers.emplace_back(
      "Content-Disposition",
      fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}",
                  ExportFileName(camera.name, fromMs, toMs), UrlSegment(camera.name + times)));
  // The lambda's shared pointer keeps the export alive after this method returns, since chunks are
  // made while the answer is sent. An error met then can no longer change the 200 already set.
  response.Stream = [made](std::string& chunk) { return made->Next(chunk); };
}

void TWebService::Metrics(THttpResponse& response) {
  // One string per metric, filled in a single pass over the cameras, because the Prometheus text
  // format wants all lines of a metric together under its HELP and TYPE.
  std::string link, recording, archive, recorded, reconnects;
  const int64_t startedAt = FStartedAt;
  for (int32_t i = 0; i < FSettings->Count(); ++i) {
    const THikVisionCAMSettings* c = FSettings->GetItem(i);
    if (!CameraRuns(*c)) continue;
    const TWebCameraState s = FSources.CameraState ? FSources.CameraState(*c) : TWebCameraState{};
    const std::string label = "{camera=\"" + MetricsLabel(c->name) + "\"}";
    link += fmt::format("pvs_camera_link_up{} {}\n", label, s.Link == "online" ? 1 : 0);
    recording += fmt::format("pvs_camera_recording{} {}\n", label, s.Recording == "recording" ? 1 : 0);
    reconnects += fmt::format("pvs_camera_reconnects_total{} {}\n", label, s.Reconnects);
    const std::string folder = FSources.ArchiveFolder ? FSources.ArchiveFolder(*c) : "";
    // The folder is scanned before the lock is taken, so a slow disk does not hold up Count on
    // other requests.
    const TFolderSizes sizes = folder.empty() ? TFolderSizes{} : ScanRecordingSizes(folder);
    archive += fmt::format("pvs_camera_archive_bytes{} {}\n", label, sizes.TotalBytes);
    uint64_t written = 0;
    {
      std::lock_guard guard(FCountLock);
      auto& seen = FRecorded[c->name];
      for (size_t k = 0; k < sizes.Files.size(); ++k) {
        // Files last modified before the start are left out, so archives from earlier runs do not
        // count.
        if (sizes.ModifyTimes[k] < startedAt) continue;
        uint64_t& bytes = seen[sizes.Files[k].first];
        // Keeps the largest size per file and sums over the remembered files, not those on disk.
        // If a.mp4 was seen at 500 bytes and then purged, and b.mp4 now has 200, the total is 700;
        // a counter that fell would look like a restart.
        bytes = std::max(bytes, sizes.Files[k].second);
      }
      for (const auto& [name, bytes] : seen) written += bytes;
    }
    recorded += fmt::format("pvs_camera_recorded_bytes_total{} {}\n", label, written);
  }
  std::string out;
  auto family = [&out](const char* name, const char* type, const char* help,
                       const std::string& lines) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
    out += lines;
  };
  family("pvs_camera_link_up", "gauge", "1 while pictures arrive from the camera.", link);
  family("pvs_camera_recording", "gauge", "1 while pictures reach the recording's file.",
         recording);
  family("pvs_camera_archive_bytes", "gauge", "Bytes of the camera's recordings on disk.",
         archive);
  family("pvs_camera_recorded_bytes_total", "counter",
         "Bytes of recordings begun since the server started, as seen at scrapes.", recorded);
  family("pvs_camera_reconnects_total", "counter",
         "Times the camera's link was made again after a loss.", reconnects);
  family("pvs_snapshots_served_total", "counter", "Snapshot requests answered.",
         fmt::format("pvs_snapshots_served_total {}\n",
                     FSources.SnapshotsServed ? FSources.SnapshotsServed() : 0));
  std::string replies, failures;
  {
    // The reply being built is not in these numbers yet, as Handle counts it after Route returns;
    // it shows up at the next scrape.
    std::lock_guard guard(FCountLock);
    for (const auto& [status, count] : FReplies)
      replies += fmt::format("pvs_web_responses_total{{code=\"{}\"}} {}\n", status, count);
    failures = fmt::format("pvs_web_live_picture_failures_total {}\n", FLiveFailures);
  }
  family("pvs_web_responses_total", "counter", "Replies of the web interface by status.",
         replies);
  family("pvs_web_live_picture_failures_total", "counter",
         "Live pictures that could not be captured.", failures);
  response.Status = 200;
  response.ContentType = "text/plain; version=0.0.4; charset=utf-8";
  response.Body = std::move(out);
  response.Headers.emplace_back("Cache-Control", "no-store");
}

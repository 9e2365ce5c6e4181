/*
 * Builds the HTML of the camera wall, of one camera's page and of the event journal as strings,
 * from the arguments and constant text alone. Each page function begins with Head, which puts the
 * style sheet inline, appends its own body and ends with Script, which adds the scripts and closes
 * the document. The order matters, as Head stops after the head element and leaves opening the
 * body to the page. A camera's state reaches the browser as classes and badge texts, which the
 * style sheet turns into colours and visible notes.
 */
#include "web/web_pages.h"

#include "web/web_scripts.h"
#include "web/web_text.h"

namespace {

// Rule order carries meaning. A tile with both lost and streamlost matches two equally specific
// rules for the lost-link note, and the later one hides it, so only the stream note shows; in the
// same way lost hides the no-picture note that nopic turned on. The hidden rule is marked
// important because the pager's display:flex would otherwise show a hidden pager. Wall rows share
// the window's height: at 900px with --n 2 and the fallback head, (900 - 52 - 32 - 12) / 2 =
// 402px, where 32 is main's padding above and below.
constexpr const char* kStyle = R"CSS(
*{box-sizing:border-box}
[hidden]{display:none!important}
body{margin:0;font:14px/1.4 system-ui,sans-serif;background:#1d2024;color:#e8e8e8}
header{display:flex;align-items:center;flex-wrap:wrap;gap:8px 16px;padding:10px 16px;background:#2b3036}
header h1{font-size:18px;margin:0}
header nav{margin-left:auto}
a{color:#9cc7ff}
main{padding:16px}
.count.bad{color:#ff8a80;font-weight:600}
.layouts{display:flex;gap:4px}
.layouts button[aria-pressed=true]{background:#9cc7ff;color:#000;border-color:#9cc7ff}
.wall{--n:2;display:grid;grid-template-columns:repeat(var(--n),minmax(0,1fr));gap:12px;
 grid-auto-rows:max(150px,calc((100vh - var(--head,52px) - 32px - (var(--n) - 1)*12px)/var(--n)))}
.tile{position:relative;display:flex;flex-direction:column;min-height:0;background:#2b3036;
 border-radius:6px;overflow:hidden;border:2px solid transparent}
.tile:hover,.tile:focus-within{border-color:#9cc7ff}
.tile .pic{flex:1;min-height:0;aspect-ratio:auto}
.tile.full{position:fixed;inset:0;z-index:30;border-radius:0;border:0}
.expand{position:absolute;top:6px;right:6px;z-index:2;line-height:0;padding:5px;
 background:rgba(0,0,0,.55);border:1px solid rgba(255,255,255,.3);color:#fff}
.expand .in,.full .expand .out{display:none}
.full .expand .in{display:inline}
.dense .desc,.dense .states{display:none}
.dense .info{padding:3px 8px}
.dense .name{font-size:13px}
.dense .pic .note{font-size:12px;padding:2px}
.dense .expand{padding:2px}
header .pager{margin:0}
.pic{position:relative;display:block;aspect-ratio:4/3;background:#000;color:inherit;text-decoration:none}
.pic img{width:100%;height:100%;object-fit:contain;display:block}
.pic img:not([src]){visibility:hidden}
.pic .note{position:absolute;inset:0;display:none;flex-direction:column;align-items:center;
 justify-content:center;font-size:16px;font-weight:600;text-align:center;padding:8px;background:rgba(0,0,0,.6)}
.since{font-size:13px;font-weight:400;color:#e8e8e8}
.nopic .pic .note.nopicture{display:flex}
.lost .pic .note.nopicture{display:none}
.lost .pic .note.lostlink{display:flex;color:#ff8a80}
.info{padding:8px 10px}
.name{display:block;font-weight:600;font-size:15px;color:inherit;text-decoration:none;
 overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
.desc{color:#b8bec6;white-space:pre-line;min-height:1.4em}
.states{display:flex;gap:6px;margin-top:4px;flex-wrap:wrap}
.badge{padding:1px 8px;border-radius:10px;font-size:12px;background:#444}
.link-online{background:#2e7d32}.link-offline{background:#c62828}.link-connecting{background:#f9a825;color:#000}
.link-stream-lost{background:#ef6c00}
.streamlost .pic .note.lostlink{display:none}
.streamlost .pic .note.nostream{display:flex;color:#ffcc80;background:rgba(0,0,0,.88)}
.rec-recording{background:#d32f2f}.rec-failed{background:#6a1b9a}.rec-waiting{background:#8d6e63}
.camera{display:grid;grid-template-columns:minmax(0,3fr) minmax(300px,2fr);gap:16px}
.camera .pic{border-radius:6px;overflow:hidden}
video{width:100%;max-height:70vh;background:#000;border-radius:6px;display:block}
#player{margin-bottom:12px;display:none;scroll-margin:8px}
#player.on{display:block}
#playing{margin-bottom:4px;color:#b8bec6}
table{width:100%;border-collapse:collapse;margin-bottom:8px}
td,th{padding:3px 6px;text-align:left;border-bottom:1px solid #3a4047;white-space:nowrap}
td:last-child{white-space:normal}
thead th{color:#b8bec6;font-weight:600;font-size:13px}
tr.day th{padding-top:12px;font-size:15px}
tr.current td{background:#2f4257}
tr.current td:first-child{box-shadow:inset 3px 0 #9cc7ff}
h2{font-size:17px;margin:0 0 8px}
button,select,input{font:inherit;background:#3a4047;color:inherit;border:1px solid #555;border-radius:4px;padding:2px 10px}
button{cursor:pointer;white-space:nowrap}
button:disabled{opacity:.4;cursor:default}
:focus-visible{outline:2px solid #9cc7ff;outline-offset:1px}
.h265{color:#ffcc80;font-size:12px}
.pager{display:flex;gap:8px;align-items:center;margin-bottom:8px}
.filters{display:flex;flex-wrap:wrap;gap:8px 16px;margin-bottom:12px}
.filters label{display:flex;gap:6px;align-items:center;max-width:100%}
.filters select{min-width:0;flex:1 1 auto}
#events th:last-child{width:45%}
#events td.detail{white-space:normal;color:#b8bec6;word-break:break-word}
#events tr.kind-alarm-began td.kind{color:#ff8a80;font-weight:600}
#more{margin-top:8px}
.timeline{margin-bottom:16px;background:#2b3036;border-radius:6px;padding:10px 12px;scroll-margin:8px}
.tl-head{display:flex;flex-wrap:wrap;align-items:center;gap:6px 8px;margin-bottom:8px}
.tl-head h2{margin:0 8px 0 0}
.tl-now{font-weight:600;font-size:16px;font-variant-numeric:tabular-nums;margin-left:auto}
.tl-bar{position:relative;height:48px;background:#15171a;border-radius:4px;cursor:pointer;overflow:hidden;
 touch-action:manipulation}
.tl-span{position:absolute;top:14px;bottom:4px;background:#4f8fd6;border-radius:2px}
.tl-span.growing{background:repeating-linear-gradient(45deg,#d32f2f 0 6px,#e57373 6px 12px)}
.tl-span.current{background:#9cc7ff;box-shadow:0 0 0 1px #fff}
.tl-mark{position:absolute;top:0;bottom:0;width:14px;margin-left:-7px;z-index:1}
.tl-mark::before{content:"";position:absolute;left:6px;top:0;bottom:0;width:2px;background:#ff5252}
.tl-mark::after{content:"";position:absolute;left:1px;top:0;border:6px solid transparent;
 border-top:9px solid #ff5252}
.tl-cursor{position:absolute;top:0;bottom:0;width:2px;margin-left:-1px;background:#ffd54f;z-index:2;
 pointer-events:none}
.tl-hover{position:absolute;top:0;transform:translateX(-50%);font-size:11px;background:#000c;
 padding:0 4px;border-radius:3px;pointer-events:none;z-index:3}
.tl-ticks{position:relative;height:18px;font-size:11px;color:#b8bec6;overflow:hidden}
.tl-ticks span{position:absolute;transform:translateX(-50%)}
.tl-info{min-height:1.4em;margin:4px 0}
.tl-export{display:flex;flex-wrap:wrap;gap:6px 10px;align-items:center}
a.button{padding:2px 10px;border:1px solid #555;border-radius:4px;background:#3a4047;
 text-decoration:none;color:inherit}
a.button[aria-disabled=true]{opacity:.4;pointer-events:none}
.tl-help{color:#8a9099;font-size:12px}
@media(max-width:800px){
 .camera{grid-template-columns:1fr}
 main{padding:10px}
 td,th{white-space:normal}
 .camera>section{min-width:0}
 td,th{padding:3px 4px}
 #recordings th:nth-child(2),#recordings td:nth-child(2){display:none}
}
)CSS";

std::string Head(const std::string& title) {
  // The empty data icon keeps browsers from asking the server for /favicon.ico.
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"ru\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
      "<link rel=\"icon\" href=\"data:,\"><title>";
  // The title can be a camera's name, so it is escaped. The style sheet goes in as it is: browsers
  // decode no entities inside a style element, so escaped quotes would break its rules.
  out += HtmlEscape(title);
  out += "</title><style>";
  out += kStyle;
  out += "</style></head>";
  return out;
}

// The day timeline's frame; its script fills it.
constexpr const char* kTimeline =
    "<section id=\"timeline\" class=\"timeline\"><div class=\"tl-head\"><h2>Шкала времени</h2>"
    "<button type=\"button\" id=\"prevday\" aria-label=\"Предыдущий день\">←</button>"
    "<input type=\"date\" id=\"day\" aria-label=\"День\">"
    "<button type=\"button\" id=\"nextday\" aria-label=\"Следующий день\">→</button>"
    "<button type=\"button\" id=\"zoomout\" aria-label=\"Мельче\">−</button><span "
    "id=\"zoom\"></span><button type=\"button\" id=\"zoomin\" aria-label=\"Крупнее\">+</button>"
    "<span id=\"cursor\" class=\"tl-now\"></span></div>"
    "<div id=\"bar\" class=\"tl-bar\" tabindex=\"0\" role=\"slider\" aria-label=\"Время дня\" "
    "aria-valuemin=\"0\" aria-valuemax=\"86400\"><div class=\"tl-spans\"></div>"
    "<div class=\"tl-marks\"></div><div class=\"tl-cursor\"></div><div class=\"tl-hover\" "
    "hidden></div></div><div id=\"ticks\" class=\"tl-ticks\"></div>"
    "<div id=\"tlinfo\" class=\"tl-info\" aria-live=\"polite\"></div>"
    "<div class=\"tl-export\"><label>Отрезок с <input type=\"time\" step=\"1\" id=\"spanfrom\">"
    "</label><label>по <input type=\"time\" step=\"1\" id=\"spanto\"></label>"
    "<a id=\"export\" class=\"button\" aria-disabled=\"true\">Скачать отрезок</a>"
    "<span id=\"exportnote\"></span><span class=\"tl-help\">← → — сдвиг (Shift — мельче), "
    "+ − — масштаб, пробел — смотреть</span></div></section>";

// Corners out (to fullscreen) and in (back); the tile's state shows one of them.
constexpr const char* kExpandIcon =
    "<svg viewBox=\"0 0 24 24\" width=\"18\" height=\"18\" fill=\"none\" stroke=\"currentColor\" "
    "stroke-width=\"2.5\" aria-hidden=\"true\"><path class=\"out\" d=\"M3 9V3h6M15 3h6v6M21 "
    "15v6h-6M9 21H3v-6\"/><path class=\"in\" d=\"M9 3v6H3M15 3v6h6M21 15h-6v6M3 15h6v6\"/></svg>";

// The state goes out twice: its raw value as a class that picks the colour, and a Russian text to
// read. A value without a rule of its own in kStyle keeps the grey of the badge class.
std::string StateBadges(const TWebCameraState& s) {
  return "<div class=\"states\"><span class=\"badge link link-" + HtmlEscape(s.Link) + "\">" +
         LinkStateText(s.Link) + "</span><span class=\"badge rec rec-" + HtmlEscape(s.Recording) +
         "\">" + RecordingStateText(s.Recording) + "</span></div>";
}

// The picture with the notes laid over it; a link to href when one is given.
std::string Picture(const std::string& alt, const std::string& href = "") {
  // href is escaped here, so callers pass a plain address; one escaped already would be escaped
  // twice.
  std::string out =
      href.empty() ? "<div class=\"pic\">" : "<a class=\"pic\" href=\"" + HtmlEscape(href) + "\">";
  // The three notes are written whatever the state and hidden by the style; classes on an
  // enclosing element choose the one that shows, so a change of state needs a change of class and
  // no new markup. The img has no src yet, and the style keeps it invisible until it gets one. The
  // since spans start empty.
  out += "<img alt=\"" + HtmlEscape(alt) +
         "\"><div class=\"note nopicture\">Нет изображения</div>"
         "<div class=\"note lostlink\">Связь с камерой потеряна<span class=\"since\"></span></div>"
         "<div class=\"note nostream\">Нет видеопотока: камера переподключается"
         "<span class=\"since\"></span></div>";
  // Repeats the test made for the opening tag, so that the two match.
  out += href.empty() ? "</div>" : "</a>";
  return out;
}

// Starts its result with a space because callers append it straight after nopic: stream-lost gives
// "nopic lost streamlost", and connecting gives "nopic lost". streamlost is added to lost, not put
// in its place, so the rules for lost still hide the no-picture note.
std::string LostClass(const TWebCameraState& s) {
  if (s.Link == "online") return "";
  return s.Link == "stream-lost" ? " lost streamlost" : " lost";
}

// Joins the parts into one script element, so they share a scope and a syntax error in one stops
// them all. kCommonScript comes first, so its code runs before the page's. As the element stands
// after the page's markup, the elements above exist by the time it runs. more defaults to an empty
// string, not null, as appending a null pointer to a std::string is undefined.
std::string Script(const char* page, const char* more = "") {
  std::string out = "<script>";
  out += kCommonScript;
  // Nothing is put between the parts, so each has to end in a complete statement. A closing script
  // tag anywhere in them, even in a string, would end the element early.
  out += page;
  out += more;
  out += "</script></body></html>\n";
  return out;
}

}  // namespace

// A value not listed, the empty string included, reads as no link. A new link state needs a line
// here and a link- rule in kStyle, or it shows that fallback text on a grey badge. The pointers
// are to literals, so they stay valid and are not freed.
const char* LinkStateText(const std::string& link) {
  if (link == "online") return "на связи";
  if (link == "connecting") return "подключение";
  if (link == "stream-lost") return "нет видеопотока";
  return "нет связи";
}

// The fallback says that nothing is being recorded, so a new state that does record needs its own
// line here.
const char* RecordingStateText(const std::string& recording) {
  if (recording == "recording") return "идёт запись";
  if (recording == "failed") return "ошибка записи";
  if (recording == "waiting") return "запись ждёт кадров";
  return "нет записи";
}

// Writes a tile for each camera given, in the order given, whatever the layout; nothing is divided
// into pages here, and the pager starts hidden.
std::string WallPage(const std::vector<TWebTile>& cameras) {
  std::string out = Head("Камеры");
  // data-layout is the side of the square: 3 stands for nine cameras, 4 for sixteen. No button is
  // marked as pressed in the markup, while the wall's style starts from --n 2, two columns.
  out +=
      "<body><header><h1>Камеры</h1><span id=\"count\" class=\"count\"></span>"
      "<div class=\"layouts\" role=\"group\" aria-label=\"Раскладка\">"
      "<button type=\"button\" data-layout=\"1\" title=\"По одной камере\">1</button>"
      "<button type=\"button\" data-layout=\"2\" title=\"Четыре камеры\">2×2</button>"
      "<button type=\"button\" data-layout=\"3\" title=\"Девять камер\">3×3</button>"
      "<button type=\"button\" data-layout=\"4\" title=\"Шестнадцать камер\">4×4</button></div>"
      "<div class=\"pager\" id=\"wallpager\" hidden>"
      "<button type=\"button\" id=\"wallprev\" aria-label=\"Предыдущие камеры\">←</button>"
      "<span id=\"wallpage\"></span>"
      "<button type=\"button\" id=\"wallnext\" aria-label=\"Следующие камеры\">→</button></div>"
      "<nav><a href=\"/events\">Журнал событий</a></nav></header><main><div class=\"wall\">";
  for (const TWebTile& c : cameras) {
    // Fit for a URL but not yet for HTML: the name's link below escapes it on the spot, and
    // Picture does so for its own.
    const std::string page = "/camera/" + UrlSegment(c.Name);
    // A tile starts with nopic, so that it says there is no image instead of showing a black box.
    // data-camera holds the name itself, not its URL form.
    out += "<div class=\"tile nopic" + LostClass(c.State) + "\" data-camera=\"" +
           HtmlEscape(c.Name) + "\">";
    out += Picture(c.Name, page);
    // The button stands beside the picture's link, not in it, so that a click on it does not open
    // the camera's page; the style lays it over the tile's corner. Both arrow shapes are in the
    // icon, and the full class on the tile swaps them.
    out +=
        "<button type=\"button\" class=\"expand\" title=\"Во весь экран\" aria-label=\"Во весь "
        "экран: " +
        HtmlEscape(c.Name) + "\">" + kExpandIcon + "</button>";
    // Line breaks in the description show without any markup, as desc is styled pre-line. The
    // dense class hides the description and the badges and leaves the name.
    out += "<div class=\"info\"><a class=\"name\" href=\"" + HtmlEscape(page) + "\">" +
           HtmlEscape(c.Name) + "</a><div class=\"desc\">" + HtmlEscape(c.Description) + "</div>" +
           StateBadges(c.State) + "</div></div>";
  }
  // Goes in before the wall is closed, so the message becomes an item of the grid.
  if (cameras.empty()) out += "<p>Нет включённых камер.</p>";
  out += "</div></main>";
  return out + Script(kWallScript);
}

std::string CameraPage(const TWebTile& c) {
  std::string out = Head(c.Name);
  // UrlSegment comes first and HtmlEscape second: the name is made fit for the query, then the
  // result for the attribute. The other way round, the entities would become part of the camera's
  // name in the address.
  out += "<body><header><a href=\"/\">← Все камеры</a><h1>" + HtmlEscape(c.Name) +
         "</h1><nav><a href=\"/events?camera=" + HtmlEscape(UrlSegment(c.Name)) +
         "\">Журнал событий</a></nav></header><main>";
  // Placed before the two-column camera block, so the timeline takes the full width. Its slider
  // runs from 0 to 86400, the seconds in 24 hours.
  out += kTimeline;
  // Carries the same state classes as a wall tile, so the notes in Picture work here too. Without
  // the tile class the picture keeps its 4:3 shape.
  out += "<div class=\"camera nopic" + LostClass(c.State) + "\" data-camera=\"" +
         HtmlEscape(c.Name) + "\"><section>";
  // Hidden by the style until the player element has the class on; the video has no source yet.
  out += "<div id=\"player\"><div id=\"playing\"></div>"
         "<video controls playsinline preload=\"metadata\"></video></div>";
  // Without href the picture is a plain div, as this is already the page it would lead to.
  out += Picture(c.Name);
  out += "<div class=\"info\"><div class=\"desc\">" + HtmlEscape(c.Description) + "</div>" +
         StateBadges(c.State) + "</div></section>";
  // The column order is tied to kStyle, which hides the second column on windows up to 800px wide;
  // a column put before it would make another one vanish. The table body is left empty.
  out +=
      "<section><h2>Архив</h2><div class=\"pager\"><button id=\"newer\">← Новее</button>"
      "<span id=\"page\"></span><button id=\"older\">Старее →</button></div>"
      "<table id=\"recordings\"><thead><tr><th>Время</th><th>Часть</th><th>Длительность</th>"
      "<th>Размер</th><th></th></tr></thead><tbody></tbody></table>"
      "<p id=\"norecordings\" hidden>Записей нет.</p></section></div></main>";
  return out + Script(kCameraScript, kTimelineScript);
}

// The names serve only to fill the camera filter; no events are written into the page.
std::string EventsPage(const std::vector<std::string>& cameras) {
  std::string out = Head("Журнал событий");
  out +=
      "<body><header><a href=\"/\">← Все камеры</a><h1>Журнал событий</h1></header><main>"
      "<form id=\"filters\" class=\"filters\" action=\"/events\">"
      "<label>Камера <select name=\"camera\"><option value=\"\">все камеры</option>";
  // The value is only HTML-escaped, without UrlSegment, as a browser encodes form values itself
  // when it sends them. With no names the list keeps just the entry for all cameras, whose value
  // is empty.
  for (const std::string& name : cameras)
    out += "<option value=\"" + HtmlEscape(name) + "\">" + HtmlEscape(name) + "</option>";
  // The kind list holds only its entry for all events here, and the table body is empty. Details
  // must stay the last column, as kStyle gives 45% of the width to the last heading.
  out +=
      "</select></label><label>Событие <select name=\"kind\"><option value=\"\">все "
      "события</option></select></label><label>День <input type=\"date\" name=\"day\">"
      "</label></form><table id=\"events\"><thead><tr><th>Время</th><th>Камера</th>"
      "<th>Событие</th><th>Подробности</th></tr></thead><tbody></tbody></table>"
      "<p id=\"note\"></p><button type=\"button\" id=\"more\" hidden>Ещё</button></main>";
  return out + Script(kEventsScript);
}

#include "web/web_pages.h"

#include "web/web_text.h"

namespace {

constexpr const char* kStyle = R"CSS(
*{box-sizing:border-box}
body{margin:0;font:14px/1.4 system-ui,sans-serif;background:#1d2024;color:#e8e8e8}
header{display:flex;align-items:baseline;gap:16px;padding:10px 16px;background:#2b3036}
header h1{font-size:18px;margin:0}
header a{color:#9cc7ff}
main{padding:16px}
.wall{display:grid;grid-template-columns:repeat(auto-fill,minmax(320px,1fr));gap:12px}
.tile{display:block;background:#2b3036;border-radius:6px;overflow:hidden;color:inherit;
 text-decoration:none;border:2px solid transparent}
.tile:hover{border-color:#9cc7ff}
.pic{position:relative;aspect-ratio:4/3;background:#000}
.pic img{width:100%;height:100%;object-fit:contain;display:block}
.pic img:not([src]){visibility:hidden}
.pic .note{position:absolute;inset:0;display:none;align-items:center;justify-content:center;
 font-size:16px;font-weight:600;text-align:center;padding:8px;background:rgba(0,0,0,.6)}
.nopic .pic .note.nopicture{display:flex}
.lost .pic .note.nopicture{display:none}
.lost .pic .note.lostlink{display:flex;color:#ff8a80}
.info{padding:8px 10px}
.name{font-weight:600;font-size:15px}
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
video{width:100%;background:#000;border-radius:6px;display:block}
#player{margin-bottom:12px;display:none}
#player.on{display:block}
table{width:100%;border-collapse:collapse;margin-bottom:8px}
td,th{padding:3px 6px;text-align:left;border-bottom:1px solid #3a4047;white-space:nowrap}
td:last-child{white-space:normal}
h3{margin:12px 0 4px;font-size:15px}
button{background:#3a4047;color:inherit;border:1px solid #555;border-radius:4px;padding:2px 10px;cursor:pointer}
button:disabled{opacity:.4;cursor:default}
a{color:#9cc7ff}
.h265{color:#ffcc80;font-size:12px}
.pager{display:flex;gap:8px;align-items:center;margin-top:8px}
@media(max-width:800px){.camera{grid-template-columns:1fr}}
)CSS";

// Pictures: each one fetched again a second after the last arrived, so a slow camera is
// never asked twice at once. States: from the API every two seconds.
constexpr const char* kCommonScript = R"JS(
const LINK={online:'на связи',offline:'нет связи',connecting:'подключение','stream-lost':'нет видеопотока'};
const REC={idle:'нет записи',recording:'идёт запись',failed:'ошибка записи',waiting:'запись ждёт кадров'};
const sleep=ms=>new Promise(r=>setTimeout(r,ms));
function showState(el,s){
  el.classList.toggle('lost',s.link!=='online');
  el.classList.toggle('streamlost',s.link==='stream-lost');
  const l=el.querySelector('.link'),r=el.querySelector('.rec');
  l.textContent=LINK[s.link]||s.link;l.className='badge link link-'+s.link;
  r.textContent=REC[s.recording]||s.recording;r.className='badge rec rec-'+s.recording;
}
async function livePicture(el,name){
  const img=el.querySelector('img');
  for(;;){
    const t0=Date.now();
    // A camera without a link has no picture to give; its state is polled meanwhile.
    if(el.classList.contains('lost')){await sleep(1000);continue;}
    try{
      const r=await fetch('/live/'+encodeURIComponent(name),{cache:'no-store'});
      if(!r.ok)throw new Error(r.status);
      const url=URL.createObjectURL(await r.blob());
      const old=img.src;img.src=url;
      if(old.startsWith('blob:'))URL.revokeObjectURL(old);
      el.classList.remove('nopic');
    }catch(e){el.classList.add('nopic');}
    await sleep(Math.max(200,1000-(Date.now()-t0)));
  }
}
async function pollStates(apply){
  for(;;){
    try{const r=await fetch('/api/cameras',{cache:'no-store'});
      if(r.ok)for(const c of (await r.json()).cameras)apply(c);}catch(e){}
    await sleep(2000);
  }
}
)JS";

constexpr const char* kWallScript = R"JS(
const tiles=new Map();
for(const t of document.querySelectorAll('.tile')){tiles.set(t.dataset.camera,t);livePicture(t,t.dataset.camera);}
pollStates(c=>{const t=tiles.get(c.name);if(t)showState(t,c);});
)JS";

constexpr const char* kCameraScript = R"JS(
const box=document.querySelector('.camera');
const cam=box.dataset.camera;
livePicture(box,cam);
pollStates(c=>{if(c.name===cam)showState(box,c);});
const list=document.getElementById('recordings'),pageInfo=document.getElementById('page');
const prev=document.getElementById('newer'),next=document.getElementById('older');
const video=document.querySelector('video'),player=document.getElementById('player');
const playing=document.getElementById('playing');
let page=0,pages=1;
function cell(tr,text){const td=document.createElement('td');td.textContent=text;tr.append(td);return td;}
function megabytes(n){return (n/1048576).toFixed(1)+' МБ';}
function play(rec){
  player.classList.add('on');playing.textContent=rec.day+' '+rec.time+' · '+rec.file;
  video.src=rec.url;video.play().catch(()=>{});
}
function render(j){
  list.textContent='';page=j.page;pages=j.pages;
  pageInfo.textContent='Страница '+(j.page+1)+' из '+j.pages+' · записей: '+j.total;
  prev.disabled=page<=0;next.disabled=page>=pages-1;
  if(!j.recordings.length){const p=document.createElement('p');p.textContent='Записей нет.';list.append(p);return;}
  let day=null,body=null;
  for(const rec of j.recordings){
    if(rec.day!==day){
      day=rec.day;const h=document.createElement('h3');h.textContent=day;list.append(h);
      const t=document.createElement('table');body=document.createElement('tbody');t.append(body);list.append(t);
    }
    const tr=document.createElement('tr');tr.className='recording';
    cell(tr,rec.time);cell(tr,'часть '+rec.part);cell(tr,megabytes(rec.size));
    cell(tr,rec.duration!=null?Math.round(rec.duration)+' с':'');
    const act=cell(tr,'');
    if(rec.codec==='h265'){
      const n=document.createElement('span');n.className='h265';
      n.textContent='H.265: браузер может не воспроизвести эту запись, скачайте её ';act.append(n);
    }else{
      const b=document.createElement('button');b.textContent='▶ Смотреть';b.onclick=()=>play(rec);act.append(b,' ');
    }
    const a=document.createElement('a');a.href=rec.url+'?download=1';a.textContent='Скачать';a.download=rec.file;act.append(a);
    body.append(tr);
  }
}
async function load(p){
  try{const r=await fetch('/api/cameras/'+encodeURIComponent(cam)+'/recordings?page='+p,{cache:'no-store'});
    if(r.ok)render(await r.json());}catch(e){}
}
prev.onclick=()=>load(page-1);next.onclick=()=>load(page+1);
load(0);setInterval(()=>{if(page===0)load(0);},10000);
)JS";

std::string Head(const std::string& title) {
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"ru\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
      "<link rel=\"icon\" href=\"data:,\"><title>";
  out += HtmlEscape(title);
  out += "</title><style>";
  out += kStyle;
  out += "</style></head>";
  return out;
}

std::string StateBadges(const TWebCameraState& s) {
  return "<div class=\"states\"><span class=\"badge link link-" + HtmlEscape(s.Link) + "\">" +
         LinkStateText(s.Link) + "</span><span class=\"badge rec rec-" + HtmlEscape(s.Recording) +
         "\">" + RecordingStateText(s.Recording) + "</span></div>";
}

std::string Picture(const std::string& alt) {
  return "<div class=\"pic\"><img alt=\"" + HtmlEscape(alt) +
         "\"><div class=\"note nopicture\">Нет изображения</div>"
         "<div class=\"note lostlink\">Связь с камерой потеряна</div>"
         "<div class=\"note nostream\">Нет видеопотока: камера переподключается</div></div>";
}

std::string LostClass(const TWebCameraState& s) {
  if (s.Link == "online") return "";
  return s.Link == "stream-lost" ? " lost streamlost" : " lost";
}

}  // namespace

const char* LinkStateText(const std::string& link) {
  if (link == "online") return "на связи";
  if (link == "connecting") return "подключение";
  if (link == "stream-lost") return "нет видеопотока";
  return "нет связи";
}

const char* RecordingStateText(const std::string& recording) {
  if (recording == "recording") return "идёт запись";
  if (recording == "failed") return "ошибка записи";
  if (recording == "waiting") return "запись ждёт кадров";
  return "нет записи";
}

std::string WallPage(const std::vector<TWebTile>& cameras) {
  std::string out = Head("Камеры");
  out += "<body><header><h1>Камеры</h1><span>обзор, изображение обновляется раз в секунду</span>"
         "</header><main><div class=\"wall\">";
  for (const TWebTile& c : cameras) {
    out += "<a class=\"tile nopic" + LostClass(c.State) + "\" href=\"/camera/" +
           UrlSegment(c.Name) + "\" data-camera=\"" + HtmlEscape(c.Name) + "\">";
    out += Picture(c.Name);
    out += "<div class=\"info\"><div class=\"name\">" + HtmlEscape(c.Name) +
           "</div><div class=\"desc\">" + HtmlEscape(c.Description) + "</div>" +
           StateBadges(c.State) + "</div></a>";
  }
  if (cameras.empty()) out += "<p>Нет включённых камер.</p>";
  out += "</div></main><script>";
  out += kCommonScript;
  out += kWallScript;
  out += "</script></body></html>\n";
  return out;
}

std::string CameraPage(const TWebTile& c) {
  std::string out = Head(c.Name);
  out += "<body><header><a href=\"/\">← Все камеры</a><h1>" + HtmlEscape(c.Name) +
         "</h1></header><main><div class=\"camera nopic" + LostClass(c.State) +
         "\" data-camera=\"" + HtmlEscape(c.Name) + "\"><section>";
  out += "<div id=\"player\"><div id=\"playing\"></div>"
         "<video controls playsinline preload=\"metadata\"></video></div>";
  out += Picture(c.Name);
  out += "<div class=\"info\"><div class=\"desc\">" + HtmlEscape(c.Description) + "</div>" +
         StateBadges(c.State) + "</div></section>";
  out += "<section><h2>Архив</h2><div class=\"pager\"><button id=\"newer\">← Новее</button>"
         "<span id=\"page\"></span><button id=\"older\">Старее →</button></div>"
         "<div id=\"recordings\"></div></section></div></main><script>";
  out += kCommonScript;
  out += kCameraScript;
  out += "</script></body></html>\n";
  return out;
}

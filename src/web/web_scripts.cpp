/*
 * Holds the browser pages' JavaScript as raw string constants, which run in the browser against
 * the JSON API. The common script supplies the helpers and state texts that the others call as
 * globals, so it has to come first on a page. The timeline script leans on the camera script's
 * cam, camUrl, video, player, current, marks and play(), so it follows that one. Playback from the
 * recordings list or the timeline goes through play(), which sets current and then runs the
 * callbacks in marks, so both views highlight the same file. The wall, camera and events scripts
 * each declare a top-level next, so no two of them can share one page's scope.
 */
#include "web/web_scripts.h"

// Pictures: each one fetched again a second after the last arrived, so a slow camera is
// never asked twice at once, and only for tiles on view. States: from the API every two
// seconds. Times come as the server's ISO text; the server's day and clock are read from
// it as they stand, so a browser in another zone shows the site's times.
const char* const kCommonScript = R"JS(
const LINK={online:'на связи',offline:'нет связи',connecting:'подключение','stream-lost':'нет видеопотока'};
const REC={idle:'нет записи',recording:'идёт запись',failed:'ошибка записи',waiting:'запись ждёт кадров'};
const KIND={'alarm-began':'тревога','alarm-ended':'конец тревоги','file-begun':'начат файл записи',
 'file-ended':'закрыт файл записи','link-lost':'потеря связи','link-restored':'связь восстановлена',
 'stream-lost':'потеря видеопотока','stream-restored':'видеопоток восстановлен',
 'recording-failed':'ошибка записи','recording-resumed':'запись возобновлена',
 'runtime-lost':'нет связи со средой исполнения','runtime-restored':'связь со средой исполнения восстановлена',
 'purge':'очистка архива','server-started':'запуск сервера','server-stopped':'остановка сервера'};
const sleep=ms=>new Promise(r=>setTimeout(r,ms));
function el(tag,cls,text){const e=document.createElement(tag);if(cls)e.className=cls;if(text!=null)e.textContent=text;return e;}
function setText(e,t){if(e.textContent!==t)e.textContent=t;}
const isoDay=iso=>iso.slice(8,10)+'.'+iso.slice(5,7)+'.'+iso.slice(0,4);
const isoClock=iso=>iso.slice(11,19);
const pad=n=>String(n).padStart(2,'0');
const localDay=d=>d.getFullYear()+'-'+pad(d.getMonth()+1)+'-'+pad(d.getDate());
function sinceText(iso){return 'с '+(iso.slice(0,10)===localDay(new Date())?'':isoDay(iso)+' ')+isoClock(iso);}
function showState(el,s){
  el.classList.toggle('lost',s.link!=='online');
  el.classList.toggle('streamlost',s.link==='stream-lost');
  const l=el.querySelector('.link'),r=el.querySelector('.rec');
  l.textContent=LINK[s.link]||s.link;l.className='badge link link-'+s.link;
  r.textContent=REC[s.recording]||s.recording;r.className='badge rec rec-'+s.recording;
  for(const since of el.querySelectorAll('.since'))setText(since,s.lost_since?sinceText(s.lost_since):'');
}
async function livePicture(el,name){
  const img=el.querySelector('img');
  for(;;){
    const t0=Date.now();
    // A camera without a link has no picture to give, a tile off the screen needs none;
    // the state is polled meanwhile.
    if(el.hidden||el.classList.contains('lost')){await sleep(1000);continue;}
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
async function pollStates(apply,done){
  for(;;){
    try{const r=await fetch('/api/cameras',{cache:'no-store'});
      if(r.ok){for(const c of (await r.json()).cameras)apply(c);if(done)done();}}catch(e){}
    await sleep(2000);
  }
}
// The rows of a table body brought to items ({key, make, fill}) in place: a row that stays
// keeps its element, so the keyboard focus and the marks on it survive a refresh.
function syncRows(body,items){
  const keys=new Set(items.map(i=>i.key)),have=new Map();
  for(const tr of [...body.rows]){if(keys.has(tr.dataset.key))have.set(tr.dataset.key,tr);else tr.remove();}
  let at=body.firstElementChild;
  for(const it of items){
    let tr=have.get(it.key);
    if(!tr){tr=it.make();tr.dataset.key=it.key;}
    it.fill(tr);
    if(tr===at)at=at.nextElementSibling;else body.insertBefore(tr,at);
  }
}
)JS";

// Layouts of n x n tiles fill the window; more cameras than fit go to further pages.
const char* const kWallScript = R"JS(
const wall=document.querySelector('.wall'),tiles=[...document.querySelectorAll('.tile')];
const byName=new Map(tiles.map(t=>[t.dataset.camera,t]));
const LAYOUTS=[1,2,3,4],KEY='pvs-wall-layout';
const count=document.getElementById('count'),pager=document.getElementById('wallpager');
const pageText=document.getElementById('wallpage'),prev=document.getElementById('wallprev'),next=document.getElementById('wallnext');
let layout=0,page=0;
try{layout=Number(localStorage.getItem(KEY));}catch(e){}
if(!LAYOUTS.includes(layout))layout=LAYOUTS.find(n=>n*n>=tiles.length)||4;
function fit(){document.documentElement.style.setProperty('--head',document.querySelector('header').offsetHeight+'px');}
function arrange(){
  const per=layout*layout,pages=Math.max(1,Math.ceil(tiles.length/per));
  page=Math.min(page,pages-1);
  wall.style.setProperty('--n',layout);
  wall.classList.toggle('dense',layout>=3);
  tiles.forEach((t,i)=>{t.hidden=Math.floor(i/per)!==page;});
  for(const b of document.querySelectorAll('.layouts button'))b.setAttribute('aria-pressed',Number(b.dataset.layout)===layout);
  pager.hidden=pages<2;setText(pageText,(page+1)+' / '+pages);
  prev.disabled=page<=0;next.disabled=page>=pages-1;
  fit();
}
for(const b of document.querySelectorAll('.layouts button'))b.onclick=()=>{
  layout=Number(b.dataset.layout);page=0;
  try{localStorage.setItem(KEY,layout);}catch(e){}
  arrange();
};
prev.onclick=()=>{page--;arrange();};next.onclick=()=>{page++;arrange();};
addEventListener('resize',fit);
function setFull(t,on){
  t.classList.toggle('full',on);
  const b=t.querySelector('.expand');
  b.title=on?'Свернуть':'Во весь экран';
  b.setAttribute('aria-label',(on?'Свернуть ':'Во весь экран: ')+t.dataset.camera);
}
function leaveFull(){for(const t of tiles)if(t.classList.contains('full'))setFull(t,false);}
for(const t of tiles)t.querySelector('.expand').onclick=()=>{
  if(t.classList.contains('full')){
    setFull(t,false);
    if(document.fullscreenElement)document.exitFullscreen().catch(()=>{});
    return;
  }
  leaveFull();setFull(t,true);
  // Where the browser refuses the screen, the tile still fills the window.
  if(t.requestFullscreen)t.requestFullscreen().catch(()=>{});
};
document.addEventListener('fullscreenchange',()=>{if(!document.fullscreenElement)leaveFull();});
document.addEventListener('keydown',e=>{if(e.key==='Escape')leaveFull();});
arrange();
for(const t of tiles)livePicture(t,t.dataset.camera);
const links=new Map();
pollStates(c=>{const t=byName.get(c.name);if(t){showState(t,c);links.set(c.name,c.link);}},()=>{
  const lost=[...links.values()].filter(l=>l!=='online').length;
  setText(count,'камер: '+tiles.length+(lost?' · без связи: '+lost:''));
  count.classList.toggle('bad',lost>0);
});
)JS";

// The player serves the list and the timeline alike and marks what it plays in both.
const char* const kCameraScript = R"JS(
const box=document.querySelector('.camera');
const cam=box.dataset.camera,camUrl=encodeURIComponent(cam);
livePicture(box,cam);
pollStates(c=>{if(c.name===cam)showState(box,c);});
const video=document.querySelector('video'),player=document.getElementById('player');
const playing=document.getElementById('playing');
let current=null,loads=0;
const marks=[];
async function fileSize(url){
  try{const r=await fetch(url,{method:'HEAD',cache:'no-store'});return r.ok?Number(r.headers.get('Content-Length')):-1;}
  catch(e){return -1;}
}
function load(url,at,autoplay){
  const n=++loads;
  video.src=url;
  video.addEventListener('loadedmetadata',()=>{
    if(n!==loads)return;
    if(at>0)video.currentTime=at;
    if(autoplay)video.play().catch(()=>{});
  },{once:true});
}
// rec: {file, url}; at: seconds into the file.
function play(rec,at,label){
  const cur=current={file:rec.file,url:rec.url,size:-1};
  fileSize(rec.url).then(s=>{if(cur.size<0)cur.size=s;});
  player.classList.add('on');
  playing.textContent=label;
  load(rec.url,at||0,true);
  for(const m of marks)m();
  player.scrollIntoView({block:'nearest'});
}
// A file still being written ends where it stood when it was opened: once it has grown,
// it is opened again and goes on from the same moment. The media cache keeps a file's
// length by its address, so the grown file gets an address of its own.
video.addEventListener('ended',async()=>{
  const cur=current;
  if(!cur)return;
  const at=video.currentTime;
  for(let i=0;i<15&&cur===current;i++){
    const size=await fileSize(cur.url);
    if(cur.size>=0&&size>cur.size){cur.size=size;load(cur.url+'?bytes='+size,at,true);return;}
    if(cur.size<0)cur.size=size;
    await sleep(1000);
  }
});

const list=document.querySelector('#recordings tbody'),pageInfo=document.getElementById('page');
const prev=document.getElementById('newer'),next=document.getElementById('older');
const none=document.getElementById('norecordings');
let page=0,pages=1;
const megabytes=n=>(n/1048576).toFixed(1)+' МБ';
const clock=s=>new Date(s*1000).toISOString().slice(11,19);
// The file's own span: a later part of a recording carries the first part's start in its
// name, so it is counted back from the file's last write.
function spanText(rec){
  const off=Date.parse(rec.start.slice(0,19)+'Z')/1000-rec.start_unix;
  if(rec.duration==null||!isFinite(off))return rec.time;
  const end=rec.part>0?rec.modified_unix:rec.start_unix+rec.duration;
  return clock(end-rec.duration+off)+' – '+clock(end+off);
}
function markRow(tr){
  const on=!!current&&tr.dataset.key===current.file;
  tr.classList.toggle('current',on);
  if(on)tr.setAttribute('aria-current','true');else tr.removeAttribute('aria-current');
}
marks.push(()=>{for(const tr of list.querySelectorAll('tr.recording'))markRow(tr);});
function recordingRow(rec){
  const tr=el('tr','recording');
  for(let i=0;i<4;i++)tr.append(el('td'));
  const act=el('td');tr.append(act);
  if(rec.codec==='h265'){
    act.append(el('span','h265','H.265: браузер может не воспроизвести эту запись, скачайте её '));
  }else{
    const b=el('button',null,'▶ Смотреть');
    b.onclick=()=>play(tr.rec,0,tr.rec.day+' '+tr.rec.time+' · '+tr.rec.file);
    act.append(b,' ');
  }
  const a=el('a',null,'Скачать');a.href=rec.url+'?download=1';a.download=rec.file;act.append(a);
  return tr;
}
function fillRecording(tr,rec){
  tr.rec=rec;
  const c=tr.cells;
  setText(c[0],spanText(rec));setText(c[1],String(rec.part+1));
  setText(c[2],rec.duration!=null?Math.round(rec.duration)+' с':'');setText(c[3],megabytes(rec.size));
  markRow(tr);
}
function render(j){
  page=j.page;pages=j.pages;
  setText(pageInfo,'Страница '+(j.page+1)+' из '+j.pages+' · записей: '+j.total);
  prev.disabled=page<=0;next.disabled=page>=pages-1;
  none.hidden=j.recordings.length>0;
  const items=[];let day=null;
  for(const rec of j.recordings){
    if(rec.day!==day){
      const d=day=rec.day;
      items.push({key:'day '+d,make:()=>{const tr=el('tr','day');const th=el('th');th.colSpan=5;tr.append(th);return tr;},
        fill:tr=>setText(tr.cells[0],d)});
    }
    items.push({key:rec.file,make:()=>recordingRow(rec),fill:tr=>fillRecording(tr,rec)});
  }
  syncRows(list,items);
}
async function loadList(p){
  try{const r=await fetch('/api/cameras/'+camUrl+'/recordings?page='+p,{cache:'no-store'});
    if(r.ok)render(await r.json());}catch(e){}
}
prev.onclick=()=>loadList(page-1);next.onclick=()=>loadList(page+1);
loadList(0);setInterval(()=>{if(page===0)loadList(0);},10000);
)JS";

// Kind options are added before the address's filters are applied, because a select cannot take a
// value it has no option for. Each reload raises gen, and a reply that began under an older gen is
// dropped, so a slow answer to old filters cannot overwrite newer rows. The ten-second refresh
// compares ids with rows[0], which relies on newest-first order. With id 100 on top, a reply of
// 151 to 200 and a non-null next is wholly fresh, so rows between may be absent and the list
// restarts; with 30 fresh of 50, those are put in front and next stays, still continuing from the
// oldest row.
const char* const kEventsScript = R"JS(
const form=document.getElementById('filters'),fields=form.elements;
const body=document.querySelector('#events tbody'),more=document.getElementById('more');
const note=document.getElementById('note');
for(const [k,t] of Object.entries(KIND)){const o=el('option',null,t);o.value=k;fields.kind.append(o);}
const asked=new URLSearchParams(location.search);
for(const f of ['camera','kind','day'])if(asked.has(f))fields[f].value=asked.get(f);
let rows=[],next=null,gen=0;
const LIMIT=50;
function query(before){
  const q=new URLSearchParams();
  if(fields.camera.value)q.set('camera',fields.camera.value);
  if(fields.kind.value)q.set('kind',fields.kind.value);
  if(fields.day.value){
    // The day as this browser's clock has it.
    const [y,m,d]=fields.day.value.split('-').map(Number);
    q.set('from',new Date(y,m-1,d).toISOString());q.set('to',new Date(y,m-1,d+1).toISOString());
  }
  q.set('limit',LIMIT);
  if(before)q.set('before',before);
  return '/api/events?'+q;
}
async function fetchEvents(before){
  const r=await fetch(query(before),{cache:'no-store'});
  const j=await r.json();
  if(!r.ok)throw new Error(j.error||r.status);
  return j;
}
// Where the timeline of the event's camera shows that moment.
const momentUrl=ev=>'/camera/'+encodeURIComponent(ev.camera)+'?day='+ev.time.slice(0,10)+'&t='+encodeURIComponent(ev.time)+'#timeline';
function eventRow(ev){
  const tr=el('tr','event kind-'+ev.kind),when=el('td'),who=el('td');
  const text=isoDay(ev.time)+' '+isoClock(ev.time);
  if(ev.camera){
    const a=el('a','moment',text);a.href=momentUrl(ev);a.title='Показать на шкале времени камеры';when.append(a);
    const c=el('a',null,ev.camera);c.href='/camera/'+encodeURIComponent(ev.camera);who.append(c);
  }else{when.textContent=text;who.textContent='сервер';}
  tr.append(when,who,el('td','kind',KIND[ev.kind]||ev.kind),el('td','detail',ev.detail));
  return tr;
}
function show(){
  syncRows(body,rows.map(ev=>({key:String(ev.id),make:()=>eventRow(ev),fill:()=>{}})));
  more.hidden=next==null;
  note.textContent=rows.length?'':'Событий нет.';
}
function failed(e){note.textContent='Журнал не ответил: '+e.message;}
async function reload(){
  const g=++gen,q=new URLSearchParams();
  for(const f of ['camera','kind','day'])if(fields[f].value)q.set(f,fields[f].value);
  const s=q.toString();
  history.replaceState(null,'',location.pathname+(s?'?'+s:''));
  try{const j=await fetchEvents();if(g!==gen)return;rows=j.events;next=j.next;show();}
  catch(e){if(g===gen){rows=[];next=null;show();failed(e);}}
}
more.onclick=async()=>{
  const g=gen;
  try{const j=await fetchEvents(next);if(g!==gen)return;rows=rows.concat(j.events);next=j.next;show();}
  catch(e){failed(e);}
};
form.addEventListener('change',reload);
form.addEventListener('submit',e=>{e.preventDefault();reload();});
// Newer rows join at the top while the page is open.
(async()=>{
  for(;;){
    await sleep(10000);
    const g=gen;
    try{
      const j=await fetchEvents();
      if(g!==gen)continue;
      const top=rows.length?rows[0].id:0,fresh=j.events.filter(ev=>ev.id>top);
      if(!fresh.length)continue;
      // A gap between the fresh rows and the shown ones: start again from the top.
      if(fresh.length===j.events.length&&j.next!=null&&rows.length){reload();continue;}
      if(!rows.length)next=j.next;
      rows=fresh.concat(rows);show();
    }catch(e){}
  }
})();
reload();
)JS";

// The day timeline: the day's recordings as blocks and its alarms as marks over the view
// of the day (24 hours down to ten minutes), a cursor moved by pointer and keys, playing
// through the player above. Times on it are the server's clock, read from the offsets of
// the times the API gives.
const char* const kTimelineScript = R"JS(
const bar=document.getElementById('bar'),blocks=bar.querySelector('.tl-spans');
const alarmsBox=bar.querySelector('.tl-marks'),cursorLine=bar.querySelector('.tl-cursor');
const hover=bar.querySelector('.tl-hover'),ticks=document.getElementById('ticks');
const dayInput=document.getElementById('day'),info=document.getElementById('tlinfo');
const cursorText=document.getElementById('cursor'),zoomText=document.getElementById('zoom');
const spanFrom=document.getElementById('spanfrom'),spanTo=document.getElementById('spanto');
const exportLink=document.getElementById('export'),exportNote=document.getElementById('exportnote');
const MIN=60000,HOUR=60*MIN;
// View spans, their tick steps and the arrow keys' steps.
const ZOOMS=[[24*HOUR,3*HOUR,10*MIN,'24 ч'],[6*HOUR,HOUR,2*MIN,'6 ч'],[HOUR,10*MIN,MIN,'1 ч'],[10*MIN,MIN,10000,'10 мин']];
let zoom=0,dayFrom=0,dayTo=1,viewFrom=0,viewTo=1,offsetMs=0,cursorMs=0,movedAt=0,dayLoads=0;
let spans=[],alarms=[];
function isoOffset(iso){const m=/([+-])(\d\d):(\d\d)$/.exec(iso);return m?(m[1]==='-'?-1:1)*(Number(m[2])*60+Number(m[3]))*MIN:0;}
const serverClock=ms=>new Date(ms+offsetMs).toISOString().slice(11,19);
const at=ms=>(ms-viewFrom)/(viewTo-viewFrom)*100;
const clamp=(v,lo,hi)=>Math.max(lo,Math.min(hi,v));
function setView(center){
  const len=Math.min(ZOOMS[zoom][0],dayTo-dayFrom);
  viewFrom=clamp(center-len/2,dayFrom,dayTo-len);viewTo=viewFrom+len;
  setText(zoomText,ZOOMS[zoom][3]);
  draw();
}
function place(e,from,to){
  e.style.left=at(from)+'%';
  if(to!=null)e.style.width='max(2px,'+(at(to)-at(from))+'%)';
}
function draw(){
  const items=spans.filter(s=>s.endMs>viewFrom&&s.startMs<viewTo);
  blocks.replaceChildren(...items.map(s=>{
    const b=el('div','tl-span'+(s.growing?' growing':'')+(current&&current.file===s.file?' current':''));
    b.dataset.file=s.file;b.title=serverClock(s.startMs)+' – '+serverClock(s.endMs)+' · '+s.file;
    place(b,Math.max(s.startMs,viewFrom),Math.min(s.endMs,viewTo));return b;
  }));
  alarmsBox.replaceChildren(...alarms.filter(a=>a.ms>=viewFrom&&a.ms<viewTo).map(a=>{
    const m=el('div','tl-mark');m.title=describe(a);place(m,a.ms);return m;
  }));
  // Labels at least 56 px apart, however narrow the bar.
  let step=ZOOMS[zoom][1];
  while((viewTo-viewFrom)/step*56>(bar.clientWidth||1e9))step*=2;
  const labels=[];
  for(let t=Math.ceil((viewFrom+offsetMs)/step)*step-offsetMs;t<=viewTo;t+=step){
    const k=el('span',null,serverClock(t).slice(0,5));place(k,t);labels.push(k);
  }
  ticks.replaceChildren(...labels);
  setCursor(cursorMs);
}
function setCursor(ms){
  cursorMs=clamp(ms,dayFrom,dayTo-1);
  if(cursorMs<viewFrom||cursorMs>=viewTo){setView(cursorMs);return;}
  place(cursorLine,cursorMs);
  const t=serverClock(cursorMs);
  setText(cursorText,t);
  bar.setAttribute('aria-valuenow',Math.round((cursorMs-dayFrom)/1000));bar.setAttribute('aria-valuetext',t);
}
const describe=a=>serverClock(a.ms)+' · тревога: '+a.detail;
// The recording at ms; a moment just before one (an alarm a little before its first
// picture) or a click beside a block too narrow to hit belongs to it.
function spanAt(ms,slack){
  return spans.find(s=>s.startMs<=ms&&ms<s.endMs)||
    spans.find(s=>s.startMs>ms&&s.startMs-ms<=Math.max(2000,slack))||
    spans.find(s=>ms>=s.endMs&&ms-s.endMs<=slack);
}
function setExport(from,to){
  spanFrom.value=serverClock(from);spanTo.value=serverClock(Math.min(to,from+HOUR));updateExport();
}
function playAt(ms,alarm,slack){
  const s=spanAt(ms,slack||0),what=alarm?describe(alarm)+'. ':'';
  if(!s){
    const n=spans.find(x=>x.startMs>ms);
    setText(info,what+'В '+serverClock(ms)+' записи нет'+(n?'; следующая с '+serverClock(n.startMs)+' (пробел)':'')+'.');
    return;
  }
  const from=clamp(ms,s.startMs,s.endMs-1);
  setCursor(from);
  setText(info,what+'Запись с '+serverClock(s.startMs)+' по '+serverClock(s.endMs)+(s.growing?' (идёт)':''));
  setExport(s.startMs,s.endMs);
  play(s,(from-s.startMs)/1000+s.offset,isoDay(dayInput.value)+' '+serverClock(from)+' · '+s.file);
}
marks.push(()=>{for(const b of blocks.children)b.classList.toggle('current',!!current&&b.dataset.file===current.file);});
function pointMs(e){const r=bar.getBoundingClientRect();return viewFrom+(e.clientX-r.left)/r.width*(viewTo-viewFrom);}
bar.addEventListener('click',e=>{
  const r=bar.getBoundingClientRect(),px=(viewTo-viewFrom)/r.width;
  let ms=pointMs(e),alarm=null;
  // An alarm mark within a few pixels: its moment and its reason.
  for(const a of alarms)if(Math.abs(a.ms-ms)<=8*px&&(!alarm||Math.abs(a.ms-ms)<Math.abs(alarm.ms-ms)))alarm=a;
  if(alarm)ms=alarm.ms;
  movedAt=Date.now();setCursor(ms);playAt(ms,alarm,4*px);bar.focus({preventScroll:true});
});
bar.addEventListener('mousemove',e=>{const ms=pointMs(e);hover.hidden=false;place(hover,ms);setText(hover,serverClock(ms));});
bar.addEventListener('mouseleave',()=>{hover.hidden=true;});
function space(){
  if(!video.paused&&player.classList.contains('on')){video.pause();return;}
  const s=spanAt(cursorMs,0);
  if(current&&s&&current.file===s.file&&Math.abs(s.startMs+(video.currentTime-s.offset)*1000-cursorMs)<2000){video.play().catch(()=>{});return;}
  if(s){playAt(cursorMs);return;}
  const n=spans.find(x=>x.startMs>cursorMs);
  if(n)playAt(n.startMs);
}
function zoomBy(d){zoom=clamp(zoom+d,0,ZOOMS.length-1);setView(cursorMs);}
bar.addEventListener('keydown',e=>{
  const step=ZOOMS[zoom][2]*(e.shiftKey?0.1:1);
  const move={ArrowLeft:-step,ArrowRight:step,PageUp:-HOUR,PageDown:HOUR}[e.key];
  if(move!=null){movedAt=Date.now();setCursor(cursorMs+move);}
  else if(e.key==='Home')setCursor(dayFrom);
  else if(e.key==='End')setCursor(dayTo-1);
  else if(e.key==='+'||e.key==='=')zoomBy(1);
  else if(e.key==='-')zoomBy(-1);
  else if(e.key===' '||e.key==='Enter')space();
  else return;
  e.preventDefault();
});
addEventListener('resize',()=>draw());
document.getElementById('zoomin').onclick=()=>zoomBy(1);
document.getElementById('zoomout').onclick=()=>zoomBy(-1);
// While a file of this day plays, the cursor goes with it, unless it was just moved.
video.addEventListener('timeupdate',()=>{
  if(!current||video.paused||Date.now()-movedAt<3000)return;
  const s=spans.find(x=>x.file===current.file);
  if(s)setCursor(s.startMs+(video.currentTime-s.offset)*1000);
});
function clockMs(text){
  const m=/^(\d\d):(\d\d)(?::(\d\d))?$/.exec(text);
  return m?dayFrom+((Number(m[1])*60+Number(m[2]))*60+Number(m[3]||0))*1000:null;
}
function updateExport(){
  const f=clockMs(spanFrom.value),t=clockMs(spanTo.value);
  const ok=f!=null&&t!=null&&t>f;
  if(ok)exportLink.href='/export/'+camUrl+'?from='+encodeURIComponent(new Date(f).toISOString())+'&to='+encodeURIComponent(new Date(t).toISOString());
  else exportLink.removeAttribute('href');
  exportLink.setAttribute('aria-disabled',!ok);
  const s=ok?Math.round((t-f)/1000):0;
  setText(exportNote,!ok?'':(s>=60?Math.floor(s/60)+' мин ':'')+(s%60)+' с'+(t-f>HOUR?': не длиннее часа':''));
}
spanFrom.addEventListener('input',updateExport);spanTo.addEventListener('input',updateExport);
const shiftDay=(day,n)=>{const d=new Date(day+'T00:00:00Z');d.setUTCDate(d.getUTCDate()+n);return d.toISOString().slice(0,10);};
async function fetchDay(day){
  const n=++dayLoads;
  try{
    const r=await fetch('/api/cameras/'+camUrl+'/timeline?day='+day,{cache:'no-store'}),j=await r.json();
    if(n!==dayLoads)return false;
    if(!r.ok){setText(info,j.error||String(r.status));return false;}
    const oldFrom=dayFrom;
    dayFrom=Date.parse(j.from);dayTo=Date.parse(j.to);offsetMs=isoOffset(j.from);
    spans=j.recordings.map(s=>Object.assign({},s,{startMs:Date.parse(s.start),endMs:Date.parse(s.end)}));
    alarms=j.events.filter(e=>e.kind==='alarm-began'&&e.camera===cam).map(e=>Object.assign({},e,{ms:Date.parse(e.time)}));
    if(oldFrom!==dayFrom){viewFrom=dayFrom;viewTo=dayTo;}
    return true;
  }catch(e){if(n===dayLoads)setText(info,'Шкала не загрузилась: '+e.message);return false;}
}
async function showDay(day,ms){
  const old=cursorMs-dayFrom;
  dayInput.value=day;
  // The address keeps a day other than today, so a reload shows it again.
  const u=new URL(location.href);
  if(day===localDay(new Date())&&ms==null)u.searchParams.delete('day');else u.searchParams.set('day',day);
  if(ms==null)u.searchParams.delete('t');
  history.replaceState(null,'',u);
  setText(info,'');
  if(!await fetchDay(day))return;
  const today=day===localDay(new Date());
  const to=ms!=null?ms:old>0?dayFrom+old:today?Date.now():spans.length?spans[0].startMs:dayFrom;
  cursorMs=clamp(to,dayFrom,dayTo-1);setView(cursorMs);
  if(!spans.length)setText(info,'За этот день записей нет.');
}
document.getElementById('prevday').onclick=()=>showDay(shiftDay(dayInput.value,-1));
document.getElementById('nextday').onclick=()=>showDay(shiftDay(dayInput.value,1));
dayInput.addEventListener('change',()=>{if(dayInput.value)showDay(dayInput.value);});
// The day that is still being recorded is read again; the view and the cursor stay.
setInterval(async()=>{
  if(dayInput.value===localDay(new Date())||spans.some(s=>s.growing)){
    if(await fetchDay(dayInput.value))draw();
  }
},10000);
(async()=>{
  const q=new URLSearchParams(location.search),t=q.get('t'),ms=t?Date.parse(t):NaN;
  const day=/^\d{4}-\d\d-\d\d$/.test(q.get('day')||'')?q.get('day'):localDay(new Date());
  await showDay(day,isFinite(ms)?ms:null);
  // From the journal: that moment, its reason, and the recording from there.
  if(isFinite(ms)){
    zoom=2;setView(ms);
    playAt(ms,alarms.find(a=>Math.abs(a.ms-ms)<1000));
  }
})();
)JS";

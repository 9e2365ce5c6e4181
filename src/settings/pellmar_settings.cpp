/*
 * Keeps General and an owned list of camera records, and moves them between memory, tagged text
 * and disk. Reading walks views over the text with NextElement and hands each value to a key table
 * that converts it; writing goes through WriteToStrings, a conversion to Windows-1251 and a
 * temporary file renamed into place. The reader unescapes only two camera keys, so the writer must
 * filter the other free text. ValuesChangedBySave runs both directions in memory to find text that
 * would not survive. The key tables, WriteToStrings and the text tables near the end must
 * therefore agree on the form of each key.
 */
#include "settings/pellmar_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <span>

#include "base/handles.h"
#include "settings/text_codec.h"
#include "settings/xml_data.h"

// Members start at their defaults and are then assigned, because UserID and RealPlayHandle are
// copied through load and store.
THikVisionCAMSettings::THikVisionCAMSettings(const THikVisionCAMSettings& other) { *this = other; }

THikVisionCAMSettings& THikVisionCAMSettings::operator=(const THikVisionCAMSettings& other) {
  // Without this return, CopyCAMSettings would clear CheckThread on the record itself and the
  // pointer would be lost.
  if (this == &other) return *this;
  CopyCAMSettings(other, *this);
  // Must follow CopyCAMSettings, which sets CheckThread to null. Assignment carries the pointer
  // over; CopyCAMSettings alone does not.
  CheckThread = other.CheckThread;
  return *this;
}

void SetCAMDefaults(THikVisionCAMSettings& record) {
  // Copying a fresh record also resets UserID, RealPlayHandle, PlayWindow and CheckThread, not
  // just the fields that have a key in the file.
  const THikVisionCAMSettings defaults;
  CopyCAMSettings(defaults, record);
}

void CopyCAMSettings(const THikVisionCAMSettings& source, THikVisionCAMSettings& destination) {
  // A self copy still clears CheckThread, so the result is the same as for two distinct records.
  if (&source == &destination) {
    destination.CheckThread = nullptr;
    return;
  }
  destination.name = source.name;
  destination.description = source.description;
  destination.ip_address = source.ip_address;
  destination.user_name = source.user_name;
  destination.password = source.password;
  destination.enabled = source.enabled;
  destination.icmp_enabled = source.icmp_enabled;
  destination.icmp_timeout = source.icmp_timeout;
  destination.ICMPTryCountLimit = source.ICMPTryCountLimit;
  destination.CheckConnectionTagName = source.CheckConnectionTagName;
  destination.http_enabled = source.http_enabled;
  destination.shapshot_width = source.shapshot_width;
  destination.shapshot_height = source.shapshot_height;
  destination.save_data = source.save_data;
  destination.conditions = source.conditions;
  destination.saving_time = source.saving_time;
  destination.MaxContinuousSavingTime = source.MaxContinuousSavingTime;
  destination.UserID.store(source.UserID.load());
  destination.RealPlayHandle.store(source.RealPlayHandle.load());
  destination.PlayWindow = source.PlayWindow;
  destination.RecordStateTagName = source.RecordStateTagName;
  destination.CheckThread = nullptr;
}

TPellmarSettings::TPellmarSettings() : TJxCollection<THikVisionCAMSettings>(kDefaultDelta) {
  SetDefaults();
}

TPellmarSettings::~TPellmarSettings() {
  // The base destructor would only see its own (empty) FreeItem.
  FreeAll();
}

// Resets General only; the cameras stay until FreeAll.
void TPellmarSettings::SetDefaults() { General = THikVisionGeneralSettings{}; }

void TPellmarSettings::FreeItem(THikVisionCAMSettings* item) { delete item; }

// Scans in insertion order, so the first of several matching cameras wins. On failure index
// becomes -1, replacing whatever the caller had in it.
THikVisionCAMSettings* TPellmarSettings::FindByName(const std::string& name, int32_t& index) const {
  for (int32_t i = 0; i < Count(); ++i) {
    THikVisionCAMSettings* cam = GetItem(i);
    if (cam != nullptr && SameTextAZ(cam->name, name)) {
      index = i;
      return cam;
    }
  }
  index = -1;
  return nullptr;
}

void TPellmarSettings::AddCamera(const THikVisionCAMSettings& record) {
  auto cam = std::make_unique<THikVisionCAMSettings>();
  CopyCAMSettings(record, *cam);
  // Insert can refuse when memory runs out. The unique_ptr gives up the record only after it was
  // stored, so a refused one is deleted here.
  if (Insert(cam.get())) (void)cam.release();  // now owned by the collection
}

void TPellmarSettings::Assign(const TPellmarSettings& source) {
  // Taken before reading, which resets General (source may be this object).
  const THikVisionGeneralSettings general = source.General;
  // Cameras are rebuilt from their text form, so what has no key there, such as UserID,
  // RealPlayHandle, PlayWindow and CheckThread, comes out at its default. The lines are complete
  // before ReadFromStrings frees the old cameras, which lets source be this object.
  TStringList lines;
  source.WriteToStrings(lines);
  ReadFromStrings(lines);
  // Puts General back exactly as held, undoing what the trip through text did to it.
  General = general;
}

namespace {

const char* BoolText(bool v) { return v ? "True" : "False"; }

// The elements around a value of each block, outermost first.
constexpr std::string_view kGeneralScope[] = {"pellmar_video_server", "general"};
constexpr std::string_view kCameraScope[] = {"pellmar_video_server", "hikvision", "cam"};

// Whether a '<' followed by tail would end an element or open one of names, which the
// reader would take for markup around the value.
bool BreaksElement(std::string_view tail, std::string_view key,
                   std::span<const std::string_view> scope) {
  // A closing tag of any name counts, not only those of key and scope.
  if (tail.starts_with('/')) return true;
  auto opens = [tail](std::string_view name) {
    // A matching prefix is not enough. For "name", the tails "name>" and "name x" open an element,
    // while "names>" does not. A value that stops right after the name is followed by the '<' of
    // its closing tag, so it opens nothing either.
    if (!tail.starts_with(name) || tail.size() <= name.size()) return false;
    const char next = tail[name.size()];
    if (next != '>' && next != ' ') return false;
    // Self-closing ("<name .../>") is passed over; with no '>' in the value the next one
    // is that of the closing tag, which is not.
    const size_t gt = tail.find('>');
    // The tail begins with name, so gt is at least name.size() and gt - 1 is in range. "name a/>b"
    // has '/' before its first '>' and does not open an element.
    return gt == std::string_view::npos || tail[gt - 1] != '/';
  };
  return opens(key) || std::any_of(scope.begin(), scope.end(), opens);
}

// Writes value unchanged, so the caller must have filtered or escaped it. Classify relies on the
// length made here: indent, value, twice the key and five characters of brackets and slash.
void AddLine(TStringList& lines, int indent, std::string_view key, std::string_view value) {
  std::string line(static_cast<size_t>(indent), ' ');
  line.append("<").append(key).append(">").append(value).append("</").append(key).append(">");
  lines.push_back(std::move(line));
}

// A plain value goes on its line as held, except each '<' that the reader would take for
// markup: that one is left out, so the value cannot damage the rest of the file. Decided
// from the end, since leaving a '<' out changes what the one before it is followed by.
void AddValue(TStringList& lines, int indent, std::string_view key, std::string_view value,
              std::span<const std::string_view> scope) {
  // Filled from the right: out from pos on is the text kept so far, which is what will really
  // follow value[i]. For "<</b" the second '<' is dropped because "/b" follows, and then the first
  // is dropped for the same reason, leaving "/b". A pass from the left would keep the first and
  // leave "</b".
  std::string out(value.size(), '\0');
  size_t pos = value.size();
  for (size_t i = value.size(); i-- > 0;) {
    const std::string_view tail(out.data() + pos, out.size() - pos);
    if (value[i] == '<' && BreaksElement(tail, key, scope)) continue;
    out[--pos] = value[i];
  }
  AddLine(lines, indent, key, std::string_view(out).substr(pos));
}

// Text that does not convert gives the fallback from the key table, even when an earlier
// occurrence of the key had set the field.
void ApplyBool(const std::string& text, bool& field, bool fallback) {
  if (!TryTextToBool(text, field)) field = fallback;
}

void ApplyInt32(const std::string& text, int32_t& field, int32_t fallback) {
  if (!TryTextToInt32(text, field)) field = fallback;
}

// 16-bit fields keep the low 16 bits of a 32-bit value.
void ApplyUInt16(const std::string& text, uint16_t& field, uint16_t fallback) {
  int32_t v = 0;
  // "70000" gives 4464 (70000 - 65536) and "-1" gives 65535. The fallback serves only text that
  // does not convert, not values above 65535.
  field = TryTextToInt32(text, v) ? static_cast<uint16_t>(static_cast<uint32_t>(v) & 0xFFFFu)
                                  : fallback;
}

// Unsigned 32-bit fields take the 32-bit pattern; a value that does not convert keeps
// what the field held.
void ApplyUInt32KeepOnError(const std::string& text, uint32_t& field) {
  int32_t v = 0;
  // The bit pattern is kept, so "-1" becomes 4294967295.
  if (TryTextToInt32(text, v)) field = static_cast<uint32_t>(v);
}

using TCam = THikVisionCAMSettings;
using TGen = THikVisionGeneralSettings;

// Camera keys: field, conversion and fallback.
const struct {
  const char* key;
  // The lambdas capture nothing and so convert to this plain pointer. Only description and
  // conditions unescape, matching XmlEscape in WriteToStrings. A key added here also needs a line
  // there, or its value is lost at the next save.
  void (*apply)(TCam& cam, const std::string& v);
} kCameraKeys[] = {
    {"name", [](TCam& c, const std::string& v) { c.name = v; }},
    {"description", [](TCam& c, const std::string& v) { c.description = XmlUnescape(v); }},
    {"ip_address", [](TCam& c, const std::string& v) { c.ip_address = v; }},
    {"user_name", [](TCam& c, const std::string& v) { c.user_name = v; }},
    {"password", [](TCam& c, const std::string& v) { c.password = v; }},
    {"enabled", [](TCam& c, const std::string& v) { ApplyBool(v, c.enabled, false); }},
    {"icmp_enabled", [](TCam& c, const std::string& v) { ApplyBool(v, c.icmp_enabled, true); }},
    {"icmp_timeout", [](TCam& c, const std::string& v) { ApplyInt32(v, c.icmp_timeout, 500); }},
    {"ICMPTryCountLimit",
     [](TCam& c, const std::string& v) { ApplyUInt16(v, c.ICMPTryCountLimit, 3); }},
    {"CheckConnectionTagName", [](TCam& c, const std::string& v) { c.CheckConnectionTagName = v; }},
    {"save_data", [](TCam& c, const std::string& v) { ApplyBool(v, c.save_data, true); }},
    {"http_enabled", [](TCam& c, const std::string& v) { ApplyBool(v, c.http_enabled, true); }},
    {"shapshot_width",
     [](TCam& c, const std::string& v) { ApplyUInt16(v, c.shapshot_width, 640); }},
    {"shapshot_height",
     [](TCam& c, const std::string& v) { ApplyUInt16(v, c.shapshot_height, 480); }},
    {"conditions", [](TCam& c, const std::string& v) { c.conditions = XmlUnescape(v); }},
    {"saving_time", [](TCam& c, const std::string& v) { ApplyInt32(v, c.saving_time, 120); }},
    {"MaxContinuousSavingTime",
     [](TCam& c, const std::string& v) { ApplyInt32(v, c.MaxContinuousSavingTime, 120); }},
    {"RecordStateTagName", [](TCam& c, const std::string& v) { c.RecordStateTagName = v; }},
};

// General keys: field, conversion and fallback.
const struct {
  const char* key;
  // ReadFromText resets General before applying these, so the two size limits, which have no
  // fallback here, keep their defaults when their text is unreadable.
  void (*apply)(TGen& g, const std::string& v);
} kGeneralKeys[] = {
    {"service_enabled",
     [](TGen& g, const std::string& v) { ApplyBool(v, g.service_enabled, true); }},
    {"http_port", [](TGen& g, const std::string& v) { ApplyUInt16(v, g.http_port, 48080); }},
    {"http_username", [](TGen& g, const std::string& v) { g.http_username = v; }},
    {"http_password", [](TGen& g, const std::string& v) { g.http_password = v; }},
    {"base_folder", [](TGen& g, const std::string& v) { g.base_folder = v; }},
    {"MaxDVRCamSize",
     [](TGen& g, const std::string& v) { ApplyUInt32KeepOnError(v, g.MaxDVRCamSize); }},
    {"MaxVideoFileSize",
     [](TGen& g, const std::string& v) { ApplyUInt32KeepOnError(v, g.MaxVideoFileSize); }},
};

// Unknown keys are ignored; a key that occurs twice is applied twice.
template <typename TRecord, typename TTable>
void ApplyKey(TRecord& record, const TTable& table, std::string_view name, std::string_view value) {
  for (const auto& entry : table) {
    // The first matching entry ends the search, so a second entry for the same key would have no
    // effect.
    if (SameTextAZ(name, entry.key)) {
      entry.apply(record, std::string(value));
      return;
    }
  }
}

// One cam element's inner text into a new record appended to settings; false (nothing
// added) when a child cannot be parsed.
bool ReadCamera(TPellmarSettings& settings, std::string_view rest) {
  auto cam = std::make_unique<THikVisionCAMSettings>();
  // Keys missing from the element keep these defaults; the fallbacks in kCameraKeys serve keys
  // that are present but unreadable.
  SetCAMDefaults(*cam);
  std::string_view name, inner;
  bool parsed = false;
  while (NextElement(rest, name, inner, parsed)) {
    // Leaving early destroys the half-filled record through the unique_ptr.
    if (!parsed) return false;
    ApplyKey(*cam, kCameraKeys, name, inner);
  }
  if (!settings.Insert(cam.get())) return false;
  (void)cam.release();  // now owned by the collection
  return true;
}

// Writes all of data to fd; false on any error (EINTR retried).
bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // write may take fewer bytes than asked; done moves on by what was taken and the next turn
    // sends the rest.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Gives no trailing '/' except for the root: "/a/b" gives "/a", "/b" gives "/", and "b" gives ".".
std::string FolderOfPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file a chain of symbolic links ends at (path itself when it is no link). A link to
// a file not yet there gives that file's path, so the save creates it.
std::string FollowSymlinks(std::string path) {
  // The limit ends a cycle of links; path is then the link reached last.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    // st_size is the length of the link text, but some links, such as those in /proc, report 0,
    // hence the 4096. The extra byte shows truncation: a result that fills the whole buffer may
    // have been cut and is refused below.
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
    if (n <= 0 || static_cast<size_t>(n) >= link.size()) break;
    link.resize(static_cast<size_t>(n));
    // A relative link counts from the folder that holds it, not from the current folder:
    // "/etc/a.xml" pointing to "../srv/b.xml" gives "/etc/../srv/b.xml".
    path = link.front() == '/' ? link : FolderOfPath(path) + "/" + link;
  }
  return path;
}

}  // namespace

// Appends to lines without clearing them, so callers pass an empty list. Numbers and booleans go
// straight to AddLine, since their text cannot hold markup; free text goes through AddValue or
// XmlEscape.
bool TPellmarSettings::WriteToStrings(TStringList& lines) const {
  const THikVisionGeneralSettings& g = General;
  lines.push_back("<pellmar_video_server>");
  lines.push_back("   <general>");
  AddLine(lines, 6, "service_enabled", BoolText(g.service_enabled));
  AddLine(lines, 6, "http_port", std::to_string(g.http_port));
  AddValue(lines, 6, "http_username", g.http_username, kGeneralScope);
  AddValue(lines, 6, "http_password", g.http_password, kGeneralScope);
  AddValue(lines, 6, "base_folder", g.base_folder, kGeneralScope);
  AddLine(lines, 6, "MaxDVRCamSize", std::to_string(g.MaxDVRCamSize));
  AddLine(lines, 6, "MaxVideoFileSize", std::to_string(g.MaxVideoFileSize));
  lines.push_back("   </general>");
  lines.push_back("   <hikvision>");
  for (const THikVisionCAMSettings* cam : *this) {
    lines.push_back("      <cam>");
    AddValue(lines, 9, "name", cam->name, kCameraScope);
    // Escaped instead of filtered, because the reader unescapes this key; conditions is treated
    // alike.
    AddLine(lines, 9, "description", XmlEscape(cam->description));
    AddValue(lines, 9, "ip_address", cam->ip_address, kCameraScope);
    AddValue(lines, 9, "user_name", cam->user_name, kCameraScope);
    AddValue(lines, 9, "password", cam->password, kCameraScope);
    AddLine(lines, 9, "enabled", BoolText(cam->enabled));
    AddLine(lines, 9, "icmp_enabled", BoolText(cam->icmp_enabled));
    AddLine(lines, 9, "icmp_timeout", std::to_string(cam->icmp_timeout));
    AddLine(lines, 9, "ICMPTryCountLimit", std::to_string(cam->ICMPTryCountLimit));
    // Blanks around the two tag names do not reach the file. ValuesChangedBySave compares against
    // the trimmed text for this reason.
    AddValue(lines, 9, "CheckConnectionTagName", XmlTrim(cam->CheckConnectionTagName),
             kCameraScope);
    AddLine(lines, 9, "save_data", BoolText(cam->save_data));
    AddLine(lines, 9, "http_enabled", BoolText(cam->http_enabled));
    AddLine(lines, 9, "shapshot_width", std::to_string(cam->shapshot_width));
    AddLine(lines, 9, "shapshot_height", std::to_string(cam->shapshot_height));
    AddLine(lines, 9, "conditions", XmlEscape(cam->conditions));
    AddLine(lines, 9, "saving_time", std::to_string(cam->saving_time));
    AddLine(lines, 9, "MaxContinuousSavingTime", std::to_string(cam->MaxContinuousSavingTime));
    AddValue(lines, 9, "RecordStateTagName", XmlTrim(cam->RecordStateTagName), kCameraScope);
    lines.push_back("      </cam>");
  }
  lines.push_back("   </hikvision>");
  lines.push_back("</pellmar_video_server>");
  return true;
}

// Makes ReadCamera callable from outside. text is the inside of a cam element, without the cam
// tags themselves; on success one camera is appended and those already in settings stay.
bool ReadCAMElement(TPellmarSettings& settings, const std::string& text) {
  return ReadCamera(settings, text);
}

bool TPellmarSettings::ReadFromStrings(const TStringList& lines) {
  size_t size = 0;
  // The 2 is for CR LF, so the reserved size is exact.
  for (const auto& line : lines) size += line.size() + 2;
  std::string text;
  text.reserve(size);
  for (const auto& line : lines) {
    text += line;
    text += "\r\n";
  }
  return ReadFromText(text);
}

bool TPellmarSettings::ReadFromText(std::string_view text) {
  // The old contents go before anything is parsed. After a failure the object holds defaults plus
  // whatever was read up to the error, not its previous settings.
  SetDefaults();
  FreeAll();

  // Every element is a view into text: nothing is copied but the values applied.
  std::string_view name, body;
  bool parsed = false;
  // Only the first element is looked at: it must be the root, and anything after it is ignored.
  if (!NextElement(text, name, body, parsed) || !parsed ||
      !SameTextAZ(name, "pellmar_video_server"))
    return false;

  std::string_view inner, child, value;
  for (;;) {
    // Running out of elements is the successful end. Sections of other names are passed over, and
    // a second hikvision section adds its cameras to those of the first.
    if (!NextElement(body, name, inner, parsed)) return true;
    if (!parsed) return false;
    if (SameTextAZ(name, "general")) {
      while (NextElement(inner, child, value, parsed)) {
        if (!parsed) return false;
        ApplyKey(General, kGeneralKeys, child, value);
      }
    } else if (SameTextAZ(name, "hikvision")) {
      while (NextElement(inner, child, value, parsed)) {
        // Anything but a cam element here stops the read; cameras already inserted remain.
        if (!parsed || !SameTextAZ(child, "cam")) return false;
        // The result is not used: a cam element with a child that cannot be parsed adds no camera,
        // and reading goes on with the next one.
        ReadCamera(*this, value);
      }
    }
  }
}

bool TPellmarSettings::LoadFromFile(const std::string& path) {
  std::string text;
  // An unreadable file leaves the current settings untouched. True means that the file was read,
  // not that its text was well formed, since the result of ReadFromText is not passed on.
  if (ReadSettingsFileText(path, text) != TFileTextRead::Read) return false;
  ReadFromText(text);
  return true;
}

bool TPellmarSettings::SaveToFile(const std::string& path) const {
  TStringList lines;
  WriteToStrings(lines);
  std::string text;
  for (const auto& line : lines) {
    text += line;
    text += "\r\n";
  }
  // Characters that Windows-1251 lacks are lost at this point; ValuesChangedBySave makes the same
  // conversion to foresee it.
  const std::string data = Utf8ToCp1251(text);

  // A symlinked settings file is written where the link points; the link stays.
  const std::string target = FollowSymlinks(path);
  // Write beside the target and rename over it, so a full disk or a crash mid-write
  // leaves the previous file whole.
  std::string tmp = target + ".XXXXXX";
  // mkostemp replaces the X's inside tmp, so from here on tmp is the real name that rename and
  // unlink need.
  pvs::base::TUniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return false;
  // The file holds passwords: private to its owner whatever mode it had before. The
  // owner is kept where allowed, so a save as root does not take the file from its user.
  bool ok = ::fchmod(fd.Get(), 0600) == 0;
  struct stat old {};
  // On a first save there is no target, stat fails and the step is skipped. The result of fchown
  // is dropped on purpose: a refusal does not fail the save.
  if (ok && ::stat(target.c_str(), &old) == 0 &&
      (old.st_uid != ::geteuid() || old.st_gid != ::getegid()))
    (void)!::fchown(fd.Get(), old.st_uid, old.st_gid);
  // The data must be on disk before the rename. Otherwise a crash could leave the new name
  // pointing at a file whose contents were never written.
  ok = ok && WriteAll(fd.Get(), data) && ::fsync(fd.Get()) == 0;
  // Close stands first so that it runs even when writing failed; an error it reports fails the
  // save too.
  ok = (fd.Close() == 0) && ok;
  // rename swaps the file in one step, so another process opening target finds either the old file
  // or the new one.
  ok = ok && ::rename(tmp.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  // Make the rename itself durable; the new file is in place either way.
  const pvs::base::TUniqueFd folder(
      ::open(FolderOfPath(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failure here does not change the result, since the settings are already in place.
  if (folder) ::fsync(folder.Get());
  return true;
}

namespace {

// How WriteToStrings treats a text: Plain goes through AddValue as held, Trimmed through XmlTrim
// and then AddValue, Escaped through XmlEscape. A form that disagrees with the writer would make
// the comparison report wrong changes.
enum class TTextForm { Plain, Trimmed, Escaped };

const struct {
  const char* key;
  // A member pointer lets one entry read the same field from the held settings and from those read
  // back.
  std::string THikVisionGeneralSettings::*field;
} kGeneralTexts[] = {
    {"http_username", &THikVisionGeneralSettings::http_username},
    {"http_password", &THikVisionGeneralSettings::http_password},
    {"base_folder", &THikVisionGeneralSettings::base_folder},
};

const struct {
  const char* key;
  // A text field without an entry in this table is left out of the check.
  std::string THikVisionCAMSettings::*field;
  TTextForm form;
} kCameraTexts[] = {
    {"name", &THikVisionCAMSettings::name, TTextForm::Plain},
    {"description", &THikVisionCAMSettings::description, TTextForm::Escaped},
    {"ip_address", &THikVisionCAMSettings::ip_address, TTextForm::Plain},
    {"user_name", &THikVisionCAMSettings::user_name, TTextForm::Plain},
    {"password", &THikVisionCAMSettings::password, TTextForm::Plain},
    {"CheckConnectionTagName", &THikVisionCAMSettings::CheckConnectionTagName, TTextForm::Trimmed},
    {"conditions", &THikVisionCAMSettings::conditions, TTextForm::Escaped},
    {"RecordStateTagName", &THikVisionCAMSettings::RecordStateTagName, TTextForm::Trimmed},
};

// Why value would not read back as held; only called for values that do not.
unsigned Classify(const std::string& value, std::string_view key, TTextForm form,
                  std::span<const std::string_view> scope) {
  unsigned changes = 0;
  if (form == TTextForm::Escaped) {
    // Tests the escaping alone; the effect of the code page is tested separately below, so one
    // value can get both bits.
    if (XmlUnescape(XmlEscape(value)) != value) changes |= kChangeEscapeWord;
  } else {
    TStringList line;
    AddValue(line, 0, key, value, scope);
    // The full length of an AddLine line with no indent; a shorter line means AddValue left out a
    // '<'. For key "name" and value "a</b" the full length is 4 + 8 + 5 = 17, but the line has 16.
    if (line.front().size() != value.size() + 2 * key.size() + 5) changes |= kChangeMarkup;
  }
  if (Cp1251ToUtf8(Utf8ToCp1251(value)) != value) changes |= kChangeCodePage;
  // Trimmed values arrive here already trimmed, so they are not tested.
  if (form != TTextForm::Trimmed && XmlTrim(value).size() != value.size())
    changes |= kChangeEdgeBlanks;
  if (form == TTextForm::Plain) {
    for (size_t i = 0; i < value.size(); ++i) {
      // Each half of a CR LF pair is excused by its neighbour: "a\r\nb" sets nothing, while the LF
      // in "a\nb" and both characters of "\n\r" count as lone.
      const bool pairCr = value[i] == '\r' && i + 1 < value.size() && value[i + 1] == '\n';
      const bool pairLf = value[i] == '\n' && i > 0 && value[i - 1] == '\r';
      if ((value[i] == '\r' && !pairCr) || (value[i] == '\n' && !pairLf))
        changes |= kChangeLineBreaks;
    }
  }
  // The caller has already seen a difference, so the result must not be 0, which ValueChangeText
  // would turn into an empty text.
  return changes != 0 ? changes : kChangeOther;
}

}  // namespace

// Writes the settings to text, converts it to Windows-1251 and reads it back into a second object,
// then compares field by field. Neither the disk nor settings is changed. Only text fields are
// compared, and the result lists General first, then the cameras in order.
std::vector<TUnsavableValue> ValuesChangedBySave(const TPellmarSettings& settings) {
  TStringList lines;
  settings.WriteToStrings(lines);
  std::string text;
  for (const auto& line : lines) text += line + "\r\n";
  TPellmarSettings back;
  back.ReadFromText(SettingsTextFromBytes(Utf8ToCp1251(text)));

  std::vector<TUnsavableValue> result;
  const THikVisionGeneralSettings& g = settings.General;
  for (const auto& t : kGeneralTexts) {
    if (back.General.*t.field == g.*t.field) continue;
    // -1 stands in the place of a camera index and marks a value of General.
    result.push_back({-1, t.key, Classify(g.*t.field, t.key, TTextForm::Plain, kGeneralScope)});
  }
  for (int32_t i = 0; i < settings.Count(); ++i) {
    const THikVisionCAMSettings& cam = *settings.GetItem(i);
    // When fewer cameras come back than are held, read is null and every text field of the camera
    // without a counterpart is reported.
    const THikVisionCAMSettings* read = i < back.Count() ? back.GetItem(i) : nullptr;
    for (const auto& t : kCameraTexts) {
      // The comparison is with what the writer puts out, so blanks around a tag name are not
      // reported as a change.
      const std::string held = t.form == TTextForm::Trimmed ? XmlTrim(cam.*t.field) : cam.*t.field;
      if (read != nullptr && read->*t.field == held) continue;
      result.push_back({i, t.key, Classify(held, t.key, t.form, kCameraScope)});
    }
  }
  return result;
}

// Bits combine, and the phrases follow the order of the table, not of the bit values. Markup and
// edge blanks together give two phrases joined by "; "; 0 gives an empty string.
std::string ValueChangeText(unsigned changes) {
  static const struct {
    unsigned bit;
    const char* text;
  } kTexts[] = {
      {kChangeMarkup,
       "a \"<\" before \"/\" or before the name of an element around it is left out"},
      {kChangeEscapeWord, "an escape word in it (such as &lt) reads back as its character"},
      {kChangeCodePage, "characters outside Windows-1251 are stored as \"?\""},
      {kChangeEdgeBlanks, "blanks at its ends are dropped"},
      {kChangeLineBreaks, "a lone CR or LF is stored as CR LF"},
      {kChangeOther, "it reads back otherwise"},
  };
  std::string out;
  for (const auto& t : kTexts) {
    if ((changes & t.bit) == 0) continue;
    if (!out.empty()) out += "; ";
    out += t.text;
  }
  return out;
}

#pragma once
// The server's configuration: one TPellmarSettings holding the camera records in file order
// and the server-wide settings. The running object is built on the window thread at
// start-up and not changed afterwards, so other threads read it without a lock; only
// UserID and RealPlayHandle of a record change while the server runs (atomics below).

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "settings/jx_collections.h"

class TCamCheckThread;

// States of UserID / RealPlayHandle; values >= 0 are camera SDK handles.
constexpr int32_t CAM_NOT_CONNECTED = -1;
constexpr int32_t CAM_LOGIN_FAILED = -50;
constexpr int32_t CAM_CONNECTING = -100;

// Fixed default address of a new camera.
inline constexpr const char* kDefaultCameraAddress = "127.0.0.1";

struct THikVisionCAMSettings {
  std::string name = "HikVision";
  std::string description;  // free text, may hold line breaks
  std::string ip_address = kDefaultCameraAddress;
  std::string user_name;
  std::string password;  // never print or log it
  bool enabled = true;
  bool icmp_enabled = true;
  int32_t icmp_timeout = 500;  // ms
  uint16_t ICMPTryCountLimit = 3;
  std::string CheckConnectionTagName;  // link state tag: 1 lost, 0 up; empty = none
  bool http_enabled = true;
  uint16_t shapshot_width = 640;          // px
  uint16_t shapshot_height = 480;         // px
  bool save_data = false;                 // kept in the file, read by nobody
  std::string conditions = "False";       // stored event description
  int32_t saving_time = 120;              // s
  int32_t MaxContinuousSavingTime = 120;  // min
  // Run-time: camera SDK login and live-view handles (>= 0) or a CAM_* state. Written by
  // the connection code, read by HTTP and check threads as whole values.
  std::atomic<int32_t> UserID{CAM_NOT_CONNECTED};
  std::atomic<int32_t> RealPlayHandle{CAM_NOT_CONNECTED};
  uint32_t PlayWindow = 0;                 // run-time: live-view frame sink handle, 0 = none
  std::string RecordStateTagName;          // recording state tag: 0, 1, 2; empty = none
  TCamCheckThread* CheckThread = nullptr;  // run-time, not owned

  THikVisionCAMSettings() = default;
  // Memberwise copies (the atomics by value, CheckThread included); CopyCAMSettings is the
  // copy that drops CheckThread.
  THikVisionCAMSettings(const THikVisionCAMSettings& other);
  THikVisionCAMSettings& operator=(const THikVisionCAMSettings& other);
};

struct THikVisionGeneralSettings {
  bool service_enabled = false;
  uint16_t http_port = 48080;
  std::string http_username;
  std::string http_password;        // never print or log it
  std::string base_folder;          // empty = VideoData beside the settings file
  uint32_t MaxDVRCamSize = 5120;    // MB per camera
  uint32_t MaxVideoFileSize = 720;  // MB per file
};

// Writes every default into the record, run-time fields included.
void SetCAMDefaults(THikVisionCAMSettings& record);
// Copies name .. RecordStateTagName (UserID, RealPlayHandle, PlayWindow included) and sets
// destination.CheckThread to null.
void CopyCAMSettings(const THikVisionCAMSettings& source, THikVisionCAMSettings& destination);

using TStringList = std::vector<std::string>;

class TPellmarSettings : public TJxCollection<THikVisionCAMSettings> {
 public:
  THikVisionGeneralSettings General;

  // Empty collection with growth step 100 and default general settings.
  TPellmarSettings();
  ~TPellmarSettings() override;

  // General := defaults; cameras are left alone.
  void SetDefaults();
  // Deletes one camera record.
  void FreeItem(THikVisionCAMSettings* item) override;

  // First record whose name equals name, A-Z compared without case, every other character
  // exactly. Not found: nullptr and index -1.
  THikVisionCAMSettings* FindByName(const std::string& name, int32_t& index) const;
  // Appends a new record filled by CopyCAMSettings(record, new); the caller keeps record.
  void AddCamera(const THikVisionCAMSettings& record);
  // Makes this an equal of source through the file form (cameras get fresh run-time
  // fields and the file's trimming); General is copied exactly.
  void Assign(const TPellmarSettings& source);

  // Appends the settings file's lines (UTF-8, no line ends). Always true.
  bool WriteToStrings(TStringList& lines) const;
  // Resets General, frees all cameras, then reads the text. False when the text ended
  // early or was damaged; what was read before the damage stays.
  bool ReadFromStrings(const TStringList& lines);
  // ReadFromStrings on the lines joined, each followed by CR LF. Time and memory are
  // linear in the text's size, however deep its elements nest.
  bool ReadFromText(std::string_view text);
  // False when no file exists (this object untouched), it cannot be read or it is larger
  // than kMaxSettingsFileBytes; a damaged file still gives true with what was read before
  // the damage.
  bool LoadFromFile(const std::string& path);
  // Replaces the file atomically (temporary file in the same folder, flush, rename): on
  // any failure the previous file is left as it was. True on success.
  bool SaveToFile(const std::string& path) const;
};

// Ways a text value is not kept by a save (bits of TUnsavableValue::Changes).
enum TValueChange : unsigned {
  kChangeMarkup = 1u,      // a '<' that would end or open an element is left out
  kChangeEscapeWord = 2u,  // an escape word such as "&lt" typed as text reads back as its character
  kChangeCodePage = 4u,    // characters outside Windows-1251 become '?'
  kChangeEdgeBlanks = 8u,  // blanks at its ends are dropped
  kChangeLineBreaks = 16u,  // a lone CR or LF becomes CR LF
  kChangeOther = 32u,       // none of the above, yet it reads back otherwise
};

// A text field whose value a save would not keep as it is.
struct TUnsavableValue {
  int32_t Camera = -1;   // index of the camera; -1 for the general settings
  std::string Key;       // its element name in the file ("password", "http_password", ...)
  unsigned Changes = 0;  // TValueChange bits
};

// The text fields that SaveToFile would store otherwise than held: the file form written,
// encoded and read back, compared field by field. Trimmed fields are compared trimmed.
std::vector<TUnsavableValue> ValuesChangedBySave(const TPellmarSettings& settings);
// The changes in words (English), "; " between them; no value is quoted.
std::string ValueChangeText(unsigned changes);

// Reads one cam element's inner text into a new record and appends it to settings. False
// (nothing added) when a child cannot be parsed.
bool ReadCAMElement(TPellmarSettings& settings, const std::string& text);

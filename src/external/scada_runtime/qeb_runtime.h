#pragma once
// The SCADA runtime's library calls (connection, tag lookup, value reads, buffered writes,
// tag selection dialogs) with the runtime's packed records.
//
// Texts: every name passed in or handed out is UTF-8 (strings are UTF-8 in memory on this
// platform); tag names inside records are UTF-8 too, NUL-terminated. Lookups by name ignore
// the letter case of Latin and Cyrillic letters.
//
// Results: 0 is success, negative values are the QEB_ERR_* codes below. Every function is
// safe to call from many threads at once. The calls dispatch to the installed backend
// (scada_backend.h): by default a client of the runtime simulator on a Unix socket.

#include <cstddef>
#include <cstdint>

#include "base/handles.h"

// The records are packed: read a field by value (double v = r.Value;), never bind a
// reference or pointer to it (misaligned; gtest's EXPECT_EQ(r.Value, ...) does so).
#pragma pack(push, 1)

// Handed to QEB_KelvaroConnect. Zero-fill, then set every field.
struct TRuntimeConnectInfo {
  uint32_t Size;           // 2068
  uint32_t WindowHandle;   // the host window handle (RegisterHostWindow)
  uint32_t ProcessId;      // getpid()
  uint32_t MessageNumber;  // posted to the window on a close request: WM_HOST_COMMAND
  char ExePath[2052];      // full path of the executable, NUL-terminated, UTF-8
};

// A tag as the runtime describes it. Zero-fill, set Size to 3702, then look it up.
struct TTagInfoRecord {
  uint32_t Size;       // 3702
  int64_t TagID;       // used for writes; 0 or less means there is no such tag
  char Name[256];      // the tag's own spelling, NUL-terminated, UTF-8
  uint8_t Reserved1[3075];
  double Value;        // value at the time of the lookup
  uint8_t Reserved2[3];
  double MinValue;
  double MaxValue;
  double WorkLow;      // working range, lower bound
  double WorkHigh;     // working range, upper bound
  uint8_t Reserved3[284];
  int32_t GlobalIndex;  // used for reads
  uint8_t Reserved4[28];
};

// A tag's current value. Zero-fill, set Size to 44, then read it.
struct TTagValueRecord {
  uint32_t Size;  // 44
  uint8_t Reserved1[8];
  double Value;
  uint8_t Extra[8];  // runtime data the caller keeps but does not interpret
  uint8_t Reserved2[16];
};

struct TTagDialogOptions {
  uint32_t Size;     // 8
  uint8_t Flags[4];  // the host passes 1, 1, 1, 0
};

struct TVariablesDialogOptions {
  uint32_t Size;        // 10
  uint8_t Flags[5];     // the host passes 1, 0, 1, 1, 1
  uint8_t MultiSelect;  // 1: several names may be chosen, 0: one name
};

#pragma pack(pop)

static_assert(sizeof(TRuntimeConnectInfo) == 2068);
static_assert(offsetof(TRuntimeConnectInfo, WindowHandle) == 4);
static_assert(offsetof(TRuntimeConnectInfo, ProcessId) == 8);
static_assert(offsetof(TRuntimeConnectInfo, MessageNumber) == 12);
static_assert(offsetof(TRuntimeConnectInfo, ExePath) == 16);

static_assert(sizeof(TTagInfoRecord) == 3702);
static_assert(offsetof(TTagInfoRecord, TagID) == 4);
static_assert(offsetof(TTagInfoRecord, Name) == 12);
static_assert(offsetof(TTagInfoRecord, Value) == 3343);
static_assert(offsetof(TTagInfoRecord, MinValue) == 3354);
static_assert(offsetof(TTagInfoRecord, MaxValue) == 3362);
static_assert(offsetof(TTagInfoRecord, WorkLow) == 3370);
static_assert(offsetof(TTagInfoRecord, WorkHigh) == 3378);
static_assert(offsetof(TTagInfoRecord, GlobalIndex) == 3670);

static_assert(sizeof(TTagValueRecord) == 44);
static_assert(offsetof(TTagValueRecord, Value) == 12);
static_assert(offsetof(TTagValueRecord, Extra) == 20);

static_assert(sizeof(TTagDialogOptions) == 8);
static_assert(offsetof(TTagDialogOptions, Flags) == 4);
static_assert(sizeof(TVariablesDialogOptions) == 10);
static_assert(offsetof(TVariablesDialogOptions, Flags) == 4);
static_assert(offsetof(TVariablesDialogOptions, MultiSelect) == 9);

// Result codes. The two "cancelled" values are the ones the dialogs' callers test for.
constexpr int QEB_OK = 0;
constexpr int JX_DIALOG_CANCELLED = -1;     // JxSelectVariablesDialog: user cancelled
constexpr int QEB_ERR_NO_RUNTIME = -2;      // no runtime answers (connect refused, link lost)
constexpr int QEB_ERR_NOT_CONNECTED = -3;   // QEB_KelvaroConnect was not called or failed
constexpr int QEB_ERR_NO_SUCH_TAG = -4;     // unknown name, identifier or global index
constexpr int QEB_ERR_BAD_ARGUMENT = -5;    // null pointer, wrong Size field, bad value
constexpr int QEB_ERR_TIMEOUT = -6;         // the runtime did not answer in time
constexpr int QEB_ERR_PROTOCOL = -7;        // the runtime's answer made no sense
constexpr int QEB_ERR_ALREADY_CONNECTED = -8;
constexpr int QEB_DIALOG_CANCELLED = -15;   // QEB_SelectTagDialog: user cancelled
constexpr int QEB_ERR_NO_DIALOG = -20;      // no dialog implementation registered (no Qt)

// The call failed because no runtime answered (no link, or no answer in time), not because
// of what was asked: asking again later may succeed.
constexpr bool RuntimeDidNotAnswer(int result) {
  return result == QEB_ERR_NO_RUNTIME || result == QEB_ERR_TIMEOUT;
}
// No usable answer: none, or one that could not be read. Asking again later may succeed.
constexpr bool RuntimeGaveNoUsableAnswer(int result) {
  return RuntimeDidNotAnswer(result) || result == QEB_ERR_PROTOCOL;
}

// Opaque owner window of a dialog (a QWidget* when the Qt dialogs are registered).
using TDialogOwner = void*;
// Memory handed out by QEB_SelectTagDialog; holds a NUL-terminated UTF-8 text.
using TGlobalHandle = void*;

// >= 0: connected (a connection number). Negative: refused; the host then exits with code 1.
// Fails at once when no runtime listens. Later close requests from the runtime are posted as
// PostHostMessage(info.WindowHandle, info.MessageNumber, wParam, 0).
int QEB_KelvaroConnect(TRuntimeConnectInfo info);
// Ends the connection; no close request is posted afterwards. Harmless when not connected.
void QEB_KelvaroDisconnect();

// 0: record filled (Name, TagID, GlobalIndex, Value, limits). record->Size must be 3702.
int QEB_GetTagInfoByName(const char* name, TTagInfoRecord* record);
// 0: record->Value holds the tag's current value. record->Size must be 44.
int QEB_GetTagValueByGlobalIndex(int32_t globalIndex, TTagValueRecord* record);
// Queues one write (tagID > 0, finite value) on the calling thread's buffer; 0 when queued.
int QEB_ValueToBuffer(int64_t tagID, double value);
// Sends every write the calling thread queued. 0: the runtime applied them all.
// QEB_ERR_NO_RUNTIME / QEB_ERR_TIMEOUT: not applied (never reported as sent); the socket
// client keeps them (last value per tag) and delivers them once the link is back.
// QEB_ERR_NO_SUCH_TAG: the runtime refused them.
int QEB_SendBuffer();

// 0: *memory holds the chosen name (free it with QEB_FreeResource); QEB_DIALOG_CANCELLED:
// nothing chosen; other negative values: error. Window thread only.
int QEB_SelectTagDialog(TDialogOwner owner, TTagDialogOptions options, TGlobalHandle* memory);
// Frees what *memory holds and sets it to null. Null or already freed: nothing happens.
void QEB_FreeResource(TGlobalHandle* memory);
// The text of a handle from QEB_SelectTagDialog (stands for locking the global block).
const char* QEB_HandleText(TGlobalHandle memory);

// 0: the tag exists in the project. record->Size must be 3702; the record is filled.
int JxGetTagInfoByName(const char* name, TTagInfoRecord* record);
// 0: *text holds the chosen names separated by ";" (free with JxFreeResource);
// JX_DIALOG_CANCELLED: nothing chosen; other negative values: error. Window thread only.
int JxSelectVariablesDialog(TDialogOwner owner, TVariablesDialogOptions options, char** text);
// Frees *text and sets it to null. Null or already freed: nothing happens.
void JxFreeResource(char** text);

// Owners of what the two selection dialogs hand out, freed on every way out of the caller.
inline void FreeRuntimeHandle(TGlobalHandle memory) { QEB_FreeResource(&memory); }
inline void FreeRuntimeText(char* text) { JxFreeResource(&text); }
using TRuntimeHandle = pvs::base::TUniqueHandle<void, FreeRuntimeHandle>;
using TRuntimeText = pvs::base::TUniqueHandle<char, FreeRuntimeText>;

// Records as the host fills them before a call.
TRuntimeConnectInfo MakeRuntimeConnectInfo(uint32_t windowHandle, uint32_t processId,
                                           uint32_t messageNumber, const char* exePath);
TTagInfoRecord MakeTagInfoRecord();    // zero, Size 3702
TTagValueRecord MakeTagValueRecord();  // zero, Size 44
TTagDialogOptions MakeTagDialogOptions();                            // 8; 1, 1, 1, 0
TVariablesDialogOptions MakeVariablesDialogOptions(bool severalNames);  // 10; 1,0,1,1,1,x

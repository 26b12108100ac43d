// The message interface and the kind numbers of the session protocol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "internal/base/error.h"
#include "internal/base/stream.h"

namespace quarn::proto {

using MsgType = std::uint8_t;

// Every message kind is one record type implementing Message through
// MessageOf. Records check themselves: EncodePayload refuses a record that
// breaks its kind's rules before anything is written.
class Message {
 public:
  virtual ~Message() = default;
  virtual MsgType Type() const = 0;
  virtual base::Result<base::Bytes> EncodePayload() const = 0;
};

using MessagePtr = std::unique_ptr<Message>;

// The base of the record of kind K: its kind number is written once, here.
template <MsgType K>
struct MessageOf : Message {
  static constexpr MsgType kType = K;
  MsgType Type() const final { return K; }
};

namespace detail {
// The block every small record is made in.
inline constexpr std::size_t kSmallRecordBytes = 64;
// A block from the calling thread's cache of freed ones, or from the heap.
void* newSmallRecord();
// Keeps the block in the calling thread's cache (a few dozen at most), or
// gives it back to the heap.
void deleteSmallRecord(void* p) noexcept;
}  // namespace detail

// The base of the records of the small fixed-size kinds (input, pings,
// acknowledgements), which a session reads and frees by the thousand: their
// memory comes from a per-thread cache of blocks, so that reading one takes
// no heap allocation once the thread has freed an earlier one.
template <MsgType K>
struct SmallMessageOf : MessageOf<K> {
  static void* operator new(std::size_t n) {
    return n <= detail::kSmallRecordBytes ? detail::newSmallRecord() : ::operator new(n);
  }
  // Called with the size of the record being deleted (the destructor is virtual).
  static void operator delete(void* p, std::size_t n) noexcept {
    if (n <= detail::kSmallRecordBytes) {
      detail::deleteSmallRecord(p);
    } else {
      ::operator delete(p, n);
    }
  }
};

// The message as record T when it is of T's kind, else nullptr.
template <class T>
T* MessageAs(Message* m) {
  return m != nullptr && m->Type() == T::kType ? static_cast<T*>(m) : nullptr;
}
template <class T>
const T* MessageAs(const Message* m) {
  return m != nullptr && m->Type() == T::kType ? static_cast<const T*>(m) : nullptr;
}
template <class T>
const T* MessageAs(const MessagePtr& m) {
  return MessageAs<T>(m.get());
}

// Kind numbers.
namespace kinds {
inline constexpr MsgType kHello = 1;
inline constexpr MsgType kVideoConfig = 2;
inline constexpr MsgType kVideoFrame = 3;
inline constexpr MsgType kCursorShape = 4;
inline constexpr MsgType kCursorPos = 5;
inline constexpr MsgType kKey = 6;
inline constexpr MsgType kText = 7;
inline constexpr MsgType kPointer = 8;
inline constexpr MsgType kWheel = 9;
inline constexpr MsgType kKeyframeReq = 10;
inline constexpr MsgType kPing = 11;
inline constexpr MsgType kPong = 12;
inline constexpr MsgType kStatus = 13;
inline constexpr MsgType kInputReset = 14;
inline constexpr MsgType kLockState = 15;
inline constexpr MsgType kInputStatus = 16;
inline constexpr MsgType kClipboardState = 17;
inline constexpr MsgType kClipboardChunk = 18;
inline constexpr MsgType kSecureAttention = 19;
inline constexpr MsgType kCaptureStamp = 20;
inline constexpr MsgType kVideoMode = 21;
inline constexpr MsgType kVideoTelemetry = 22;
inline constexpr MsgType kShellStart = 23;
inline constexpr MsgType kShellReady = 24;
inline constexpr MsgType kShellInput = 25;
inline constexpr MsgType kShellOutput = 26;
inline constexpr MsgType kShellResize = 27;
inline constexpr MsgType kShellClose = 28;
inline constexpr MsgType kShellExit = 29;
inline constexpr MsgType kSystemProfile = 30;
inline constexpr MsgType kAdminRights = 31;
inline constexpr MsgType kScreenList = 32;
inline constexpr MsgType kSelectScreen = 33;
inline constexpr MsgType kSyncOpen = 34;
inline constexpr MsgType kSyncState = 35;
inline constexpr MsgType kSyncOffer = 36;
inline constexpr MsgType kSyncChunk = 37;
inline constexpr MsgType kSyncAck = 38;
inline constexpr MsgType kSyncCancel = 39;
inline constexpr MsgType kSyncRemove = 40;
inline constexpr MsgType kSyncFree = 41;
inline constexpr MsgType kSyncPriority = 42;
inline constexpr MsgType kPointState = 43;
inline constexpr MsgType kPoint = 44;
inline constexpr MsgType kControlState = 45;
inline constexpr MsgType kRemoteAction = 46;
inline constexpr MsgType kLockOffer = 47;
inline constexpr MsgType kLockOnEnd = 48;
inline constexpr MsgType kAssistState = 49;
inline constexpr MsgType kBubble = 50;
inline constexpr MsgType kBubbleAnswer = 51;
inline constexpr MsgType kInk = 52;
inline constexpr MsgType kHeldClick = 53;
inline constexpr MsgType kAIRequest = 54;
inline constexpr MsgType kAIResult = 55;
inline constexpr MsgType kShellExec = 56;
inline constexpr MsgType kAIWorkflow = 57;
inline constexpr MsgType kAIWorkflowEvent = 58;
inline constexpr MsgType kAIPresentation = 59;
inline constexpr MsgType kAIPresentationResult = 60;
inline constexpr MsgType kScriptExec = 61;
inline constexpr MsgType kPostitState = 62;
inline constexpr MsgType kPostitEdit = 63;
inline constexpr MsgType kExactTile = 64;
inline constexpr MsgType kExactClear = 65;
inline constexpr MsgType kExactAck = 66;
inline constexpr MsgType kVideoPart = 67;
inline constexpr MsgType kRecording = 68;
inline constexpr MsgType kFirst = 1;
inline constexpr MsgType kLast = 68;
}  // namespace kinds

}  // namespace quarn::proto

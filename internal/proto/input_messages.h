// Input, screen, lock, point and control messages: the small kinds that
// steer a session besides video and plain input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/base/blob.h"
#include "internal/proto/message.h"

namespace quarn::proto {

// What the point tracker reports of the pointer in pointing mode.
enum class PointAction : std::uint8_t {
  kLeave = 0,  // X and Y are 0
  kHover = 1,
  kClick = 2,
  kDragStart = 3,
  kDragMove = 4,
  kDragEnd = 5,
  kClear = 6,  // remove what pointing has drawn; X and Y are 0
};

// The buttons of a mobile device.
enum class RemoteActionKind : std::uint8_t {
  kBack = 0,
  kHome = 1,
  kRecents = 2,
  kNotify = 3,
};

// The agent's control mode, 0..4. Only kMobile has a meaning here: the remote
// is a mobile device driven through the mobile-device controls.
enum class ControlMode : std::uint8_t {
  kMobile = 3,
};

// Kind 14: release every key and button the agent holds for this session.
struct InputReset final : MessageOf<kinds::kInputReset> {
  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<InputReset> Decode(const base::Blob& payload);
};

// Kind 19: perform the secure attention sequence on the remote computer.
struct SecureAttention final : MessageOf<kinds::kSecureAttention> {
  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<SecureAttention> Decode(const base::Blob& payload);
};

// Kind 31: ask the remote user to grant administrator rights.
struct AdminRights final : MessageOf<kinds::kAdminRights> {
  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<AdminRights> Decode(const base::Blob& payload);
};

// Kind 15: the viewer's lock-key states.
struct LockState final : MessageOf<kinds::kLockState> {
  static constexpr std::size_t kSize = 2;

  bool CapsLock = false;
  bool NumLock = false;

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<LockState> Decode(const base::Blob& payload);
};

// Longest text of the state kinds (InputStatus, PointState, ControlState).
inline constexpr std::size_t kMaxStateText = 1024;

// Kind 16: the agent's input injection is blocked or free again.
struct InputStatus final : MessageOf<kinds::kInputStatus> {
  bool Blocked = false;
  std::string Text;  // valid UTF-8, control characters allowed

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<InputStatus> Decode(const base::Blob& payload);
};

// Kind 43: pointing became available or not.
struct PointState final : MessageOf<kinds::kPointState> {
  bool Available = false;
  std::string Text;

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<PointState> Decode(const base::Blob& payload);
};

// Kind 45: the agent's control mode and a text for the viewer to show.
struct ControlState final : MessageOf<kinds::kControlState> {
  static constexpr std::uint8_t kMaxMode = 4;

  ControlMode Mode{0};
  std::string Text;

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<ControlState> Decode(const base::Blob& payload);
};

// Kind 44: the pointer in pointing mode (a highlight without control).
// Sent at the pointer's rate: written and read without heap memory.
struct Point final : SmallMessageOf<kinds::kPoint> {
  static constexpr std::size_t kSize = 17;

  PointAction Action = PointAction::kLeave;
  std::uint64_t Generation = 0;
  std::int32_t X = 0;
  std::int32_t Y = 0;

  base::Result<base::Bytes> EncodePayload() const override;
  // The payload written into out; returns kSize. Fails as EncodePayload
  // does, or with ErrBufferTooSmall.
  base::Result<std::size_t> EncodePayloadTo(std::span<std::uint8_t> out) const;
  static base::Result<Point> Decode(const base::Blob& payload);
};

// Kind 46: a button of a mobile device.
struct RemoteAction final : MessageOf<kinds::kRemoteAction> {
  RemoteActionKind Action = RemoteActionKind::kBack;

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<RemoteAction> Decode(const base::Blob& payload);
};

// Kind 47: near the end of a session, whether locking is preselected.
struct LockOffer final : MessageOf<kinds::kLockOffer> {
  bool Default = false;

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<LockOffer> Decode(const base::Blob& payload);
};

// Kind 48: lock the remote computer when the session ends.
struct LockOnEnd final : MessageOf<kinds::kLockOnEnd> {
  bool Lock = false;
  bool Ending = false;  // sent as the session is being left

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<LockOnEnd> Decode(const base::Blob& payload);
};

// One remote screen of a ScreenList.
struct Screen {
  static constexpr std::size_t kSize = 13;

  std::int32_t X = 0;  // position on the remote desktop
  std::int32_t Y = 0;
  std::uint16_t Width = 0;  // not 0
  std::uint16_t Height = 0;
  bool Primary = false;

  friend bool operator==(const Screen&, const Screen&) = default;
};

// Kind 32: the remote screens and which one is being sent.
struct ScreenList final : MessageOf<kinds::kScreenList> {
  static constexpr std::size_t kHeadSize = 7;
  static constexpr std::size_t kMaxScreens = 16;

  std::uint32_t ListID = 0;
  std::uint8_t Shown = 0;   // 1-based index into Screens
  std::uint8_t Reason = 0;  // 0..2, why the list was sent
  std::vector<Screen> Screens;

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<ScreenList> Decode(const base::Blob& payload);
  // The rules both the encoder and the decoder apply.
  base::Status Validate() const;
};

// Kind 33: the screen to send, from the list ListID.
struct SelectScreen final : MessageOf<kinds::kSelectScreen> {
  static constexpr std::size_t kSize = 5;

  std::uint32_t ListID = 0;
  std::uint8_t Index = 0;  // from 1, like Shown

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<SelectScreen> Decode(const base::Blob& payload);
};

// Kind 68: the session is being recorded (or no longer).
struct Recording final : MessageOf<kinds::kRecording> {
  bool On = false;

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<Recording> Decode(const base::Blob& payload);
};

}  // namespace quarn::proto

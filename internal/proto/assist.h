// Assist messages: marker ink, text bubbles and held clicks that guide the
// person at the remote computer, and the helpers both sides use to read what
// the user typed and drew.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/blob.h"
#include "internal/base/error.h"
#include "internal/proto/message.h"

namespace quarn::proto {

inline const base::Error ErrInvalidAssistState{"proto: invalid assist state"};
inline const base::Error ErrInvalidBubble{"proto: invalid bubble"};
inline const base::Error ErrInvalidBubbleAnswer{"proto: invalid bubble answer"};
inline const base::Error ErrInvalidInk{"proto: invalid ink"};
inline const base::Error ErrInvalidHeldClick{"proto: invalid held click"};

// Kind 49: what the agent's assist layer can do now.
struct AssistState final : MessageOf<kinds::kAssistState> {
  bool Available = false;
  bool Excluded = false;
  bool Presentation = false;
  std::uint8_t Colour = 0;  // below 4
  std::string Text;         // at most 1024 bytes, ValidHelloText

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<AssistState> Decode(const base::Blob& payload);
};

// Kind 50: a text bubble on the remote screen. A bubble with no flags and an
// empty text withdraws the bubble of that ID.
struct Bubble final : MessageOf<kinds::kBubble> {
  std::uint32_t ID = 0;
  bool Wait = false;    // wait for the person's answer; needs a text
  bool Pin = false;     // stays where it is until cleared
  bool Copied = false;  // its value has been copied
  std::string Text;     // ValidBubbleText

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<Bubble> Decode(const base::Blob& payload);
};

enum class BubbleAnswerKind : std::uint8_t {
  kDone = 1,       // confirmed with Space, or the held click was carried out
  kCancelled = 2,  // closed with Esc, or the held click was cancelled
  kCopied = 3,     // the person copied the bubble's value
};

// Kind 51: the answer to a Bubble or HeldClick; ID 0 means the person
// cleared the screen.
struct BubbleAnswer final : MessageOf<kinds::kBubbleAnswer> {
  std::uint32_t ID = 0;
  BubbleAnswerKind Answer = BubbleAnswerKind::kDone;

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<BubbleAnswer> Decode(const base::Blob& payload);
};

enum class InkTool : std::uint8_t { kMarker = 1 };

// Kind 52: one stroke or stroke part of marker ink.
struct Ink final : MessageOf<kinds::kInk> {
  static constexpr std::size_t kHeadSize = 18;
  static constexpr std::size_t kMaxPoints = 256;
  static constexpr std::uint8_t kColours = 5;

  std::uint32_t Stroke = 0;
  InkTool Tool = InkTool::kMarker;
  std::uint8_t Colour = 0;  // below kColours
  std::uint64_t Generation = 0;
  bool End = false;  // the stroke is finished
  bool Pin = false;  // the stroke is pinned
  std::vector<std::int32_t> X;
  std::vector<std::int32_t> Y;  // as many as X

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<Ink> Decode(const base::Blob& payload);
};

// Kind 53: a click the person at the remote computer is asked to confirm.
struct HeldClick final : MessageOf<kinds::kHeldClick> {
  std::uint32_t ID = 0;
  std::uint64_t Generation = 0;
  std::int32_t X = 0;
  std::int32_t Y = 0;

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<HeldClick> Decode(const base::Blob& payload);
};

// At most 480 bytes of valid UTF-8 and 120 characters, at most one line
// feed, no other control character (U+0000..U+001F, U+007F..U+009F) and no
// U+FFFD. The empty text is valid.
bool ValidBubbleText(std::string_view text);

// How long a timed bubble stays: 6 s and 100 ms per character, between 8 s
// and 16 s, so that a longer text can be read to its end.
std::chrono::milliseconds BubbleLife(std::string_view text);

// The value marked in a bubble text: the characters after the first "#" that
// starts the text or follows white space, up to the next white space. Empty
// when there is none.
std::string ClipboardValue(std::string_view text);

struct ParsedBubble {
  int Direction = 0;  // -1 for a leading "<", +1 for ">", else 0
  std::string Text;   // what the bubble shows
  std::string Value;  // the copy value, possibly empty
};

// Reads what the user typed into a bubble: the pointer side, the shown text
// (marker and the spaces after it removed, the first "#value" shown as
// "value") and the copy value.
ParsedBubble ParseBubble(std::string_view text);

struct IntPoint {
  int X = 0;
  int Y = 0;
  friend bool operator==(const IntPoint&, const IntPoint&) = default;
};

struct AxisLock {
  IntPoint Point;
  int Axis = 0;  // 0 undecided, 1 horizontal, 2 vertical
};

// Restricts a drag from `start` to one axis. Undecided, a point closer than
// 6 units stays at the start; beyond that the larger distance decides (a tie
// is horizontal).
AxisLock LockAxis(IntPoint start, IntPoint p, int axis);

}  // namespace quarn::proto

// Video control messages (mode requests, stream configuration, telemetry,
// capture stamps), frames sent in pieces with their reassembly, and the
// lossless-tile messages that refine the lossy picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/blob.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/proto/core_messages.h"
#include "internal/proto/message.h"

namespace quarn::proto {

enum class BitrateLevel : std::uint8_t { kHigh = 0, kMedium = 1, kLow = 2 };

// "Medium", "Low", and "High" for every other value.
std::string_view String(BitrateLevel l);
// The kilobits per second of a level: 3500 Medium, 1000 Low, 7000 High and
// every other value.
std::uint32_t Kbps(BitrateLevel l);

inline const base::Error ErrInvalidVideoMode{"invalid video mode"};
inline const base::Error ErrInvalidVideoConfig{"invalid video config"};
inline const base::Error ErrVideoConfigTooLarge{"video config too large"};
inline const base::Error ErrTrailingConfig{"trailing config"};
inline const base::Error ErrTelemetryTooLarge{"telemetry too large"};
inline const base::Error ErrInvalidCaptureStamp{"proto: invalid capture stamp"};
inline const base::Error ErrInvalidExactTile{"invalid exact tile"};
inline const base::Error ErrInvalidExactClear{"invalid exact clear"};
inline const base::Error ErrInvalidExactAck{"invalid exact acknowledgement"};
inline const base::Error ErrInvalidVideoPart{"invalid video part"};
inline const base::Error ErrVideoPartOutOfOrder{"video part does not continue its frame"};
inline const base::Error ErrVideoPartsOtherFrame{"video parts name another frame"};

// Kind 21: the viewer asks for a video mode.
struct VideoMode final : MessageOf<kinds::kVideoMode> {
  std::uint64_t RequestID = 0;
  bool HQ = false;
  BitrateLevel Bitrate = BitrateLevel::kHigh;
  bool Exact = false;

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<VideoMode> Decode(const base::Blob& payload);
};

// The agent's capture and encoding pipeline, reported inside VideoConfig.
struct PipelineInfo {
  std::string Build;
  std::string OS;
  std::string CaptureAdapter;
  std::string Output;
  std::string EncoderDevice;
  std::string RateControl;
  std::uint32_t RefreshNum = 0;
  std::uint32_t RefreshDen = 0;
  std::string CaptureColour;
  std::string RequestedColour;
  std::string ChromaSiting;

  static constexpr auto kJsonFields = std::make_tuple(
      base::json::Field("Build", &PipelineInfo::Build), base::json::Field("OS", &PipelineInfo::OS),
      base::json::Field("CaptureAdapter", &PipelineInfo::CaptureAdapter),
      base::json::Field("Output", &PipelineInfo::Output),
      base::json::Field("EncoderDevice", &PipelineInfo::EncoderDevice),
      base::json::Field("RateControl", &PipelineInfo::RateControl),
      base::json::Field("RefreshNum", &PipelineInfo::RefreshNum),
      base::json::Field("RefreshDen", &PipelineInfo::RefreshDen),
      base::json::Field("CaptureColour", &PipelineInfo::CaptureColour),
      base::json::Field("RequestedColour", &PipelineInfo::RequestedColour),
      base::json::Field("ChromaSiting", &PipelineInfo::ChromaSiting));
};

// Kind 2: the stream the agent sends, as JSON. Unknown keys and anything
// after the object are refused.
struct VideoConfig final : MessageOf<kinds::kVideoConfig> {
  static constexpr std::size_t kMaxSize = 16384;

  std::uint64_t ModeRequestID = 0;
  std::uint64_t Generation = 0;
  std::uint8_t Stream = 0;
  bool HQ = false;
  std::string HQReason;
  std::uint8_t Packing = 0;
  PipelineInfo Pipeline;
  std::uint8_t Codec = 0;  // the Codec number of the hello
  bool Hardware = false;
  std::uint16_t Width = 0;
  std::uint16_t Height = 0;
  std::uint16_t VisibleX = 0;
  std::uint16_t VisibleY = 0;
  std::uint16_t VisibleWidth = 0;
  std::uint16_t VisibleHeight = 0;
  std::uint16_t FPS = 0;
  std::uint32_t BitrateKbps = 0;
  std::string EncoderName;
  std::string Conversion;
  bool Exact = false;
  std::string ExactReason;

  static constexpr auto kJsonFields = std::make_tuple(
      base::json::Field("ModeRequestID", &VideoConfig::ModeRequestID),
      base::json::Field("Generation", &VideoConfig::Generation),
      base::json::Field("Stream", &VideoConfig::Stream), base::json::Field("HQ", &VideoConfig::HQ),
      base::json::Field("HQReason", &VideoConfig::HQReason),
      base::json::Field("Packing", &VideoConfig::Packing),
      base::json::Field("Pipeline", &VideoConfig::Pipeline),
      base::json::Field("Codec", &VideoConfig::Codec),
      base::json::Field("Hardware", &VideoConfig::Hardware),
      base::json::Field("Width", &VideoConfig::Width),
      base::json::Field("Height", &VideoConfig::Height),
      base::json::Field("VisibleX", &VideoConfig::VisibleX),
      base::json::Field("VisibleY", &VideoConfig::VisibleY),
      base::json::Field("VisibleWidth", &VideoConfig::VisibleWidth),
      base::json::Field("VisibleHeight", &VideoConfig::VisibleHeight),
      base::json::Field("FPS", &VideoConfig::FPS),
      base::json::Field("BitrateKbps", &VideoConfig::BitrateKbps),
      base::json::Field("EncoderName", &VideoConfig::EncoderName),
      base::json::Field("Conversion", &VideoConfig::Conversion),
      base::json::Field("Exact", &VideoConfig::Exact, base::json::kOmitEmpty),
      base::json::Field("ExactReason", &VideoConfig::ExactReason, base::json::kOmitEmpty));

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<VideoConfig> Decode(const base::Blob& payload);
};

// Kind 22: the agent's video statistics, as JSON; unknown keys are ignored.
struct VideoTelemetry final : MessageOf<kinds::kVideoTelemetry> {
  static constexpr std::size_t kMaxSize = 2048;

  std::uint64_t AuxEncoded = 0;
  std::uint64_t AuxCapDrops = 0;
  std::uint64_t VRAM = 0;
  bool VRAMKnown = false;
  double ProcessCPU = 0;
  bool CPUValid = false;
  std::uint64_t WorkingSet = 0;
  std::uint64_t Generation = 0;
  std::uint64_t SourceChanges = 0;
  std::uint64_t MainFrames = 0;
  std::uint64_t AuxFrames = 0;
  std::uint64_t MainBytes = 0;
  std::uint64_t AuxBytes = 0;
  std::uint64_t MainKeyframes = 0;
  std::uint64_t AuxKeyframes = 0;
  std::uint32_t AuxLastBytes = 0;
  std::uint32_t AuxMaxBytes = 0;
  std::uint32_t AuxCapBytes = 0;
  std::uint64_t ElapsedUS = 0;
  bool Still = false;
  std::uint64_t DesktopFrames = 0;
  std::uint64_t Merged = 0;
  std::uint64_t Repeats = 0;
  std::uint64_t White = 0;
  std::uint32_t AppliedKbps = 0;
  std::string EncoderRecovery;
  bool TestPattern = false;
  std::uint64_t InputEdges = 0;
  std::uint32_t InputApplyUs = 0;
  std::uint32_t InputToSendUs = 0;
  std::uint64_t InputFrameSeq = 0;
  std::uint64_t ExactTiles = 0;
  std::uint64_t ExactBytes = 0;
  std::uint32_t ExactLeft = 0;
  std::uint64_t AuxParted = 0;

  static constexpr auto kJsonFields = std::make_tuple(
      base::json::Field("AuxEncoded", &VideoTelemetry::AuxEncoded),
      base::json::Field("AuxCapDrops", &VideoTelemetry::AuxCapDrops),
      base::json::Field("VRAM", &VideoTelemetry::VRAM),
      base::json::Field("VRAMKnown", &VideoTelemetry::VRAMKnown),
      base::json::Field("ProcessCPU", &VideoTelemetry::ProcessCPU),
      base::json::Field("CPUValid", &VideoTelemetry::CPUValid),
      base::json::Field("WorkingSet", &VideoTelemetry::WorkingSet),
      base::json::Field("Generation", &VideoTelemetry::Generation),
      base::json::Field("SourceChanges", &VideoTelemetry::SourceChanges),
      base::json::Field("MainFrames", &VideoTelemetry::MainFrames),
      base::json::Field("AuxFrames", &VideoTelemetry::AuxFrames),
      base::json::Field("MainBytes", &VideoTelemetry::MainBytes),
      base::json::Field("AuxBytes", &VideoTelemetry::AuxBytes),
      base::json::Field("MainKeyframes", &VideoTelemetry::MainKeyframes),
      base::json::Field("AuxKeyframes", &VideoTelemetry::AuxKeyframes),
      base::json::Field("AuxLastBytes", &VideoTelemetry::AuxLastBytes),
      base::json::Field("AuxMaxBytes", &VideoTelemetry::AuxMaxBytes),
      base::json::Field("AuxCapBytes", &VideoTelemetry::AuxCapBytes),
      base::json::Field("ElapsedUS", &VideoTelemetry::ElapsedUS),
      base::json::Field("Still", &VideoTelemetry::Still),
      base::json::Field("DesktopFrames", &VideoTelemetry::DesktopFrames, base::json::kOmitEmpty),
      base::json::Field("Merged", &VideoTelemetry::Merged, base::json::kOmitEmpty),
      base::json::Field("Repeats", &VideoTelemetry::Repeats, base::json::kOmitEmpty),
      base::json::Field("White", &VideoTelemetry::White, base::json::kOmitEmpty),
      base::json::Field("AppliedKbps", &VideoTelemetry::AppliedKbps, base::json::kOmitEmpty),
      base::json::Field("EncoderRecovery", &VideoTelemetry::EncoderRecovery,
                        base::json::kOmitEmpty),
      base::json::Field("TestPattern", &VideoTelemetry::TestPattern, base::json::kOmitEmpty),
      base::json::Field("InputEdges", &VideoTelemetry::InputEdges, base::json::kOmitEmpty),
      base::json::Field("InputApplyUs", &VideoTelemetry::InputApplyUs, base::json::kOmitEmpty),
      base::json::Field("InputToSendUs", &VideoTelemetry::InputToSendUs, base::json::kOmitEmpty),
      base::json::Field("InputFrameSeq", &VideoTelemetry::InputFrameSeq, base::json::kOmitEmpty),
      base::json::Field("ExactTiles", &VideoTelemetry::ExactTiles, base::json::kOmitEmpty),
      base::json::Field("ExactBytes", &VideoTelemetry::ExactBytes, base::json::kOmitEmpty),
      base::json::Field("ExactLeft", &VideoTelemetry::ExactLeft, base::json::kOmitEmpty),
      base::json::Field("AuxParted", &VideoTelemetry::AuxParted, base::json::kOmitEmpty));

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<VideoTelemetry> Decode(const base::Blob& payload);
};

// Kind 20: a capture time stamp. Read and checked, never acted on.
struct CaptureStamp final : MessageOf<kinds::kCaptureStamp> {
  std::uint64_t Seq = 0;  // not 0
  std::int64_t QPC = 0;   // above 0

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<CaptureStamp> Decode(const base::Blob& payload);
};

// Kind 64: one lossless (PNG) or photo (JPEG) tile over the video picture,
// placed on the grid of 64 x 64-pixel cells.
struct ExactTile final : MessageOf<kinds::kExactTile> {
  static constexpr std::size_t kHeadSize = 37;
  static constexpr std::size_t kMaxData = 4194304;  // 4 MiB
  // Cells per grid side; X + W and Y + H stay within it.
  static constexpr std::uint32_t kGridCells = 256;
  static constexpr std::uint32_t kMaxLeft = 65536;
  static constexpr std::uint8_t kPNG = 0;
  static constexpr std::uint8_t kJPEG = 1;

  std::uint64_t Generation = 0;
  std::uint64_t SourceSeq = 0;
  std::uint64_t Seq = 0;  // not 0; acknowledged by ExactAck
  std::uint16_t X = 0;    // first cell column
  std::uint16_t Y = 0;    // first cell row
  std::uint16_t W = 0;    // width in cells, not 0
  std::uint16_t H = 0;    // height in cells, not 0
  std::uint8_t Kind = kPNG;
  std::uint32_t Left = 0;  // cells the sender still has marked
  base::Blob Data;         // the whole image file, 1 to kMaxData bytes

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<ExactTile> Decode(const base::Blob& payload);
};

// Kind 65: the cells whose lossless content is no longer valid, as the byte
// form of a cell set.
struct ExactClear final : MessageOf<kinds::kExactClear> {
  static constexpr std::size_t kHeadSize = 16;
  static constexpr std::size_t kMaxCells = 8192;

  std::uint64_t Generation = 0;
  std::uint64_t SourceSeq = 0;
  base::Blob Cells;  // 1 to kMaxCells bytes

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<ExactClear> Decode(const base::Blob& payload);
};

// Kind 66: acknowledges the ExactTile of this generation and sequence number.
struct ExactAck final : SmallMessageOf<kinds::kExactAck> {
  static constexpr std::size_t kSize = 16;

  std::uint64_t Generation = 0;
  std::uint64_t Seq = 0;

  base::Result<base::Bytes> EncodePayload() const override;
  // The payload written into out without heap memory; returns kSize. Fails
  // with ErrBufferTooSmall.
  base::Result<std::size_t> EncodePayloadTo(std::span<std::uint8_t> out) const;
  static base::Result<ExactAck> Decode(const base::Blob& payload);
};

// Kind 67: one piece of a VideoFrame payload sent in pieces.
struct VideoPart final : MessageOf<kinds::kVideoPart> {
  static constexpr std::size_t kHeadSize = 24;
  static constexpr std::size_t kMaxData = 65536;

  std::uint64_t Generation = 0;
  std::uint64_t Seq = 0;
  std::uint32_t Offset = 0;  // position of the piece in the frame payload
  std::uint32_t Total = 0;   // length of the whole VideoFrame payload
  base::Blob Data;

  base::Result<base::Bytes> EncodePayload() const override;
  static base::Result<VideoPart> Decode(const base::Blob& payload);
};

// Puts VideoPart pieces together again into VideoFrames. Owned by the one
// task that reads the video channel; the default value is ready.
class VideoParts {
 public:
  // Takes the next piece: the whole frame once its last piece arrived,
  // nothing while pieces are missing. A piece at offset 0 starts a new frame
  // whatever was being collected; a piece that does not continue the frame
  // is refused and leaves the collection as it was.
  base::Result<std::optional<VideoFrame>> Add(const VideoPart& part);

  bool Collecting() const { return active_; }

 private:
  std::uint64_t generation_ = 0;
  std::uint64_t seq_ = 0;
  std::uint32_t total_ = 0;
  base::Bytes collected_;
  bool active_ = false;
};

}  // namespace quarn::proto

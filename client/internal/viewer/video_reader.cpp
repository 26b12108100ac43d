// The video reader: stream configurations, frame acceptance, decoding with
// recovery, the hand-over to the window and the acknowledgement of every
// frame.
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "client/internal/avcodec/limits.h"
#include "client/internal/avcodec/merge_nv12.h"
#include "client/internal/viewer/connection.h"
#include "client/internal/viewer/returned_pixels.h"
#include "client/internal/viewer/text_internal.h"
#include "client/internal/viewer/video_internal.h"
#include "internal/transport/channel_dialer.h"

namespace quarn::viewer {

namespace {

// Failures in a row that one stream may have: the third still gets a new decoder, the fourth ends
// the connection's video.
constexpr int kMaxDecodeFailures = 3;
constexpr std::uint16_t kMaxFPS = 240;
// This code and the next leave the reader running; a status with any other code ends it with a
// RefusalError.
constexpr std::uint8_t kPictureUnavailable = 5;
constexpr std::uint8_t kPictureNotice = 6;
constexpr std::string_view kHardwareFailed = "Hardware decoder failed; using software.";

const base::Error kOutsideSequence{"frame outside configured sequence/generation"};

// The default stands for codec 3, since validConfig lets through 1 to 3 and runs before a decoder
// is opened.
std::string_view codecName(std::uint8_t codec) {
  switch (codec) {
    case 1:
      return "av1";
    case 2:
      return "hevc";
    default:
      return "h264";
  }
}

double millisSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// The factors are widened before they are multiplied, so the product is not formed in int. A 1366
// x 768 picture takes 4,196,352 bytes.
std::size_t rgbaBytes(int width, int height) {
  return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
}

// The visible rectangle of a decoded picture (checked to lie inside it): the
// picture itself when it is all visible (pic's pixels move out), else a copy
// into a returned buffer of that size or new memory (pic keeps its pixels).
avcodec::RGBAImage visiblePart(avcodec::RGBAImage& pic, const proto::VideoConfig& c,
                               ReturnedPixels& returned) {
  if (c.VisibleX == 0 && c.VisibleY == 0 && c.VisibleWidth == pic.Width &&
      c.VisibleHeight == pic.Height) {
    return std::move(pic);
  }
  avcodec::RGBAImage out;
  out.Width = c.VisibleWidth;
  out.Height = c.VisibleHeight;
  out.Stride = out.Width * 4;
  // Every byte is overwritten below.
  out.Pix = returned.Take(rgbaBytes(out.Width, out.Height));
  if (out.Pix.empty()) out.Pix.resize(rgbaBytes(out.Width, out.Height));
  for (int y = 0; y < out.Height; ++y) {
    // Source rows are pic.Stride apart, while the copy is packed. With a stride of 5464, VisibleX
    // 2 and VisibleY 1, the first row starts at 5464 + 8 = 5472.
    const std::size_t from = static_cast<std::size_t>(c.VisibleY + y) * pic.Stride +
                             static_cast<std::size_t>(c.VisibleX) * 4;
    std::memcpy(out.Pix.data() + static_cast<std::size_t>(y) * out.Stride, pic.Pix.data() + from,
                static_cast<std::size_t>(out.Stride));
  }
  return out;
}

// A decoded picture in the form of the connection's mode.
struct Picture {
  avcodec::Image Native;
  std::optional<avcodec::NV12Frame> NV12;
  std::optional<avcodec::RGBAImage> RGBA;
};

}  // namespace

namespace internal {

// The packing group goes first, so a configuration that breaks both groups reports packing. Stream
// 1 is accepted only with HQ, and HQ only with packing 1.
base::Status validConfig(const proto::VideoConfig& c) {
  const bool packing_ok =
      c.Stream <= 1 && (c.HQ ? c.Packing == 1 : c.Packing == 0) && (c.Stream == 0 || c.HQ);
  if (!packing_ok) return base::Fail("invalid HQ packing configuration");
  // The sums are of 16-bit values in int: no overflow. No picture above
  // kMaxPixels can be decoded, and a larger one would size the held cells
  // and the renderer's texture.
  const bool ok = c.Codec >= 1 && c.Codec <= 3 && c.Width % 2 == 0 && c.Height % 2 == 0 &&
                  avcodec::PictureFits(c.Width, c.Height) && c.VisibleWidth != 0 &&
                  c.VisibleHeight != 0 && int{c.VisibleX} + int{c.VisibleWidth} <= int{c.Width} &&
                  int{c.VisibleY} + int{c.VisibleHeight} <= int{c.Height} && c.FPS >= 1 &&
                  c.FPS <= kMaxFPS;
  if (!ok) return base::Fail("invalid agent video configuration");
  return base::Ok();
}

}  // namespace internal

// What the reader keeps between messages. It is a local of readVideo and is used without a lock,
// unlike stats_, which is written under mu_. The arrays are indexed by stream: 0 is the main
// picture, 1 the auxiliary one that refines it.
struct Connection::VideoState {
  std::array<proto::VideoConfig, 2> Config;
  std::array<bool, 2> Configured{};
  // Set while the stream's decoder has no keyframe to start from; other frames are then
  // acknowledged but not decoded.
  std::array<bool, 2> Awaiting{};
  // Keeps openDecoder on software for this stream until the next main configuration clears it.
  std::array<bool, 2> HardwareFailed{};
  // Counts failures in a row; a decoded picture sets it back to zero, a new configuration does
  // not.
  std::array<int, 2> Failures{};
  std::array<std::optional<avcodec::Decoder>, 2> Decoder;
  std::uint64_t Generation = 0;
  // Shared by both streams and kept across configurations, so sequence numbers must rise over the
  // whole connection.
  std::uint64_t LastSeq = 0;
  // CPU mode with HQ: the last main picture as NV12, for the aux merge.
  std::optional<base::Bytes> MainPlanes;
  // The SourceSeq of the frame the planes came from. An aux picture is merged only when its own
  // SourceSeq is equal.
  std::uint64_t MainPlanesSource = 0;
  // Native mode with HQ: a reference to the last main image.
  avcodec::Image MainImage;
  bool HasMainImage = false;
  std::uint64_t MainImageSource = 0;
  proto::VideoParts Parts;
  ExactState Exact;
  // CPU mode: pixels of pictures the window is done with, for later ones.
  const std::shared_ptr<ReturnedPixels> Returned = std::make_shared<ReturnedPixels>();

  // The source numbers may stay as they are, because they are compared only after MainPlanes or
  // HasMainImage has shown that a picture is held.
  void DropMain() {
    MainPlanes.reset();
    MainImage.Close();
    HasMainImage = false;
  }
  void Release() {
    for (auto& d : Decoder) d.reset();
    DropMain();
  }
};

base::Status Connection::readVideo() {
  VideoState vs;
  transport::Peer& peer = *session_->Video;
  // The loop ends only by returning an error. Running it inside a lambda brings each of those
  // returns to the release and the recorder stop below.
  base::Status st = [&]() -> base::Status {
    for (;;) {
      // Renewed before each message, so the limit applies to the wait for one message and not to
      // the whole session.
      peer.Conn().SetReadDeadline(std::chrono::steady_clock::now() + options_.Limits.Read);
      QUARN_ASSIGN_OR_RETURN(proto::MessagePtr m, peer.Receive());
      if (const auto* part = proto::MessageAs<proto::VideoPart>(m)) {
        // Add yields a frame once its parts are complete; until then the loop just reads on. A
        // completed frame takes the same path as one sent whole.
        QUARN_ASSIGN_OR_RETURN(std::optional<proto::VideoFrame> whole, vs.Parts.Add(*part));
        if (whole) QUARN_RETURN_IF_ERROR(videoFrame(vs, *whole));
        continue;
      }
      QUARN_RETURN_IF_ERROR(videoMessage(vs, *m));
    }
  }();
  vs.Release();
  recorder_->Stop();
  return st;
}

base::Status Connection::videoMessage(VideoState& vs, const proto::Message& m) {
  if (const auto* c = proto::MessageAs<proto::VideoConfig>(&m)) return videoConfig(vs, *c);
  if (const auto* f = proto::MessageAs<proto::VideoFrame>(&m)) return videoFrame(vs, *f);
  if (const auto* tile = proto::MessageAs<proto::ExactTile>(&m)) {
    // Generation has no meaning before the first main configuration, hence the test of Configured
    // first.
    if (!vs.Configured[0] || tile->Generation != vs.Generation) {
      return base::Fail("exact tile outside configured generation");
    }
    return exactTile(vs.Exact, *tile);
  }
  if (const auto* clear = proto::MessageAs<proto::ExactClear>(&m)) {
    if (!vs.Configured[0] || clear->Generation != vs.Generation) {
      return base::Fail("exact clear outside configured generation");
    }
    return exactClear(vs.Exact, *clear);
  }
  if (const auto* t = proto::MessageAs<proto::VideoTelemetry>(&m)) {
    telemetry(*t);
    return base::Ok();
  }
  if (const auto* st = proto::MessageAs<proto::Status>(&m)) return videoStatus(*st);
  if (const auto* ping = proto::MessageAs<proto::Ping>(&m)) {
    // Both values go back unchanged, on the same peer that brought the ping.
    proto::Pong pong;
    pong.ID = ping->ID;
    pong.SentAtMicros = ping->SentAtMicros;
    return session_->Video->Send(pong);
  }
  return base::Fail(base::Errorf("unexpected video message {}", transport::DescribeMessage(m)));
}

base::Status Connection::videoStatus(const proto::Status& st) {
  if (st.Code == kPictureUnavailable) {
    // A picture still waiting for the window is withdrawn, so that it does not appear after the
    // agent has said there is none. The status text stays until the next main picture is handed
    // over.
    if (auto waiting = frames_.Take()) retire(std::move(*waiting), false);
    {
      std::lock_guard lock(mu_);
      stats_.PictureStatus = internal::displayText(st.Text);
      stats_.Cursor = proto::CursorPos{};
      stats_.Shape.reset();
    }
    invalidate_();
    return base::Ok();
  }
  if (st.Code == kPictureNotice) {
    {
      std::lock_guard lock(mu_);
      stats_.PictureNotice = internal::displayText(st.Text);
    }
    invalidate_();
    return base::Ok();
  }
  return base::Fail(base::Error::Typed(transport::RefusalError{st.Code, st.Text}));
}

// A main configuration starts everything anew and must come first; an auxiliary one only adds to
// the main one in force. The new values are stored before openDecoder, which reads them from
// vs.Config.
base::Status Connection::videoConfig(VideoState& vs, const proto::VideoConfig& c) {
  QUARN_RETURN_IF_ERROR(internal::validConfig(c));
  const int s = c.Stream;
  if (s == 0) {
    // The same generation may be configured again: after 5, both 5 and 6 pass and 4 fails.
    if (vs.Configured[0] && c.Generation < vs.Generation) {
      return base::Fail("regressing video generation");
    }
    // Decoders and held main pictures belong to the old configuration. The auxiliary stream loses
    // its configuration too, and its frames are refused until a new one arrives.
    vs.Release();
    vs.Configured = {false, false};
    vs.Awaiting = {true, true};
    vs.HardwareFailed = {false, false};
    if (auto waiting = frames_.Take()) retire(std::move(*waiting), false);
    vs.Generation = c.Generation;
  } else {
    const proto::VideoConfig& main = vs.Config[0];
    // The aux picture is combined with the main one at the main picture's size, so codec,
    // dimensions and generation must agree.
    if (!vs.Configured[0] || !main.HQ || c.Generation != vs.Generation || !c.HQ ||
        c.Codec != main.Codec || c.Width != main.Width || c.Height != main.Height) {
      return base::Fail("invalid auxiliary configuration");
    }
  }
  vs.Config[s] = c;
  vs.Configured[s] = true;
  vs.Awaiting[s] = true;
  QUARN_RETURN_IF_ERROR(openDecoder(vs, s));
  if (s == 0) {
    QUARN_RETURN_IF_ERROR(exactBegin(vs.Exact, c));
    QUARN_RETURN_IF_ERROR(recorder_->RecordConfig(c));
    const std::string name = vs.Decoder[0]->Name();
    // Values of the previous stream are cleared here; the colour texts are filled again by the
    // first decoded frames.
    std::lock_guard lock(mu_);
    stats_.Config = c;
    stats_.AuxConfig = proto::VideoConfig{};
    stats_.AuxDecoderName.clear();
    stats_.AuxFallback.clear();
    stats_.SignalledColour.clear();
    stats_.DecodedColour.clear();
    stats_.AuxSignalledColour.clear();
    stats_.AuxDecodedColour.clear();
    stats_.MergeActive = false;
    stats_.Telemetry = proto::VideoTelemetry{};
    last_telem_ = proto::VideoTelemetry{};
    stats_.DesktopFPS = stats_.CaptureFPS = stats_.SentFPS = stats_.AuxKbps = 0;
    stats_.DecoderName = name;
  } else {
    std::lock_guard lock(mu_);
    stats_.AuxConfig = c;
  }
  invalidate_();
  return base::Ok();
}

// Tries hardware when native images are wanted, software is not forced and hardware has not failed
// on this stream. A refusal by hardware is not an error: its message becomes the fallback text and
// a software decoder takes over. Only failure of the software decoder is returned.
base::Status Connection::openDecoder(VideoState& vs, int s) {
  // The old decoder goes before the new one is opened, so the two do not exist side by side.
  vs.Decoder[s].reset();
  const proto::VideoConfig& c = vs.Config[s];
  const std::string_view name = codecName(c.Codec);
  std::optional<avcodec::Decoder> d;
  std::string fallback;
  if (options_.NativeImages && !options_.SoftwareDecode && !vs.HardwareFailed[s]) {
    auto hw = options_.RenderNodes != nullptr
                  ? avcodec::NewHardware(*options_.RenderNodes, name, options_.HardwareDevice)
                  : avcodec::NewHardware(name, options_.HardwareDevice);
    if (hw) {
      d = std::move(*hw);
    } else {
      fallback = hw.error().Message();
    }
  }
  if (!d) {
    QUARN_ASSIGN_OR_RETURN(avcodec::Decoder sw, avcodec::New(name));
    d = std::move(sw);
  }
  d->SetWidenHEVC(name == "hevc" && c.EncoderName.find("DX12 Encoder") != std::string::npos);
  {
    std::lock_guard lock(mu_);
    if (s == 0) {
      stats_.DecoderName = d->Name();
      stats_.Hardware = d->Hardware();
      // After a failure while decoding, hardware is not tried again and fallback is empty, so the
      // fixed text gives the reason.
      stats_.Fallback = vs.HardwareFailed[0] ? std::string(kHardwareFailed) : fallback;
    } else {
      stats_.AuxDecoderName = d->Name();
      stats_.AuxHardware = d->Hardware();
      stats_.AuxFallback = fallback;
    }
  }
  vs.Decoder[s] = std::move(d);
  return base::Ok();
}

// Checks and counts the frame, decodes it, builds what the window shows and then acknowledges. A
// frame that is skipped or fails to decode is acknowledged too, with a request for a keyframe,
// unless the error ends the reader.
base::Status Connection::videoFrame(VideoState& vs, const proto::VideoFrame& f) {
  // Gaps are allowed, repeats are not: after 7, a frame 9 passes, while 7 or 6 ends the reader,
  // whichever stream it is on.
  if (f.Stream > 1 || !vs.Configured[f.Stream] || f.Generation != vs.Generation ||
      f.Seq <= vs.LastSeq) {
    return base::Fail(kOutsideSequence);
  }
  const int s = f.Stream;
  if (s == 0) {
    last_main_.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Wall().time_since_epoch())
            .count());
    // Recording comes before decoding, so the recorder also gets main frames that are skipped
    // below or fail to decode.
    QUARN_RETURN_IF_ERROR(recorder_->RecordFrame(f));
  }
  {
    std::lock_guard lock(mu_);
    received_bytes_ += f.Data.size();
    ++(s == 0 ? stats_.Received : stats_.AuxReceived);
  }
  proto::KeyframeReq ack;
  ack.Generation = vs.Generation;
  ack.Stream = f.Stream;
  ack.AckSeq = f.Seq;
  // Holds ack by reference, so a ForceKeyframe set later is sent along. LastSeq moves on only when
  // the send has succeeded.
  auto acknowledge = [&]() -> base::Status {
    QUARN_RETURN_IF_ERROR(SendControl(ack));
    vs.LastSeq = f.Seq;
    return base::Ok();
  };
  if (vs.Awaiting[s] && !f.Keyframe) {
    ack.ForceKeyframe = true;
    return acknowledge();
  }

  const proto::VideoConfig& cfg = vs.Config[s];
  avcodec::Decoder& dec = *vs.Decoder[s];
  const auto started = std::chrono::steady_clock::now();
  // Gathers each decoding error in one result, so that a refused submit, a missing picture and a
  // wrong size all lead to the same recovery.
  auto decoded = [&]() -> base::Result<Picture> {
    QUARN_RETURN_IF_ERROR(dec.Submit(f.Data.View(), static_cast<std::int64_t>(f.TimestampUs)));
    Picture p;
    std::int64_t pts = 0;
    int width = 0;
    int height = 0;
    if (options_.NativeImages) {
      QUARN_ASSIGN_OR_RETURN(p.Native, dec.ReceiveImage());
      std::tie(pts, width, height) =
          std::tuple(p.Native.PTS(), p.Native.Width(), p.Native.Height());
    } else if (cfg.HQ) {
      QUARN_ASSIGN_OR_RETURN(p.NV12, dec.ReceiveNV12());
      std::tie(pts, width, height) = std::tuple(p.NV12->PTS, p.NV12->Width, p.NV12->Height);
    } else {
      // A picture the window gave back is filled again rather than new memory.
      if (base::Bytes spare = vs.Returned->Take(rgbaBytes(cfg.Width, cfg.Height)); !spare.empty()) {
        dec.Recycle(std::move(spare));
      }
      QUARN_ASSIGN_OR_RETURN(avcodec::RGBAFrame rgba, dec.ReceiveRGBA());
      std::tie(pts, width, height) = std::tuple(rgba.PTS, rgba.Image.Width, rgba.Image.Height);
      p.RGBA = std::move(rgba.Image);
    }
    // The timestamp ties the picture to the frame just submitted; one that belongs to an earlier
    // frame counts as a failure. The size must match because the crop and the merge below compute
    // from the configuration.
    if (pts != static_cast<std::int64_t>(f.TimestampUs) || width != cfg.Width ||
        height != cfg.Height) {
      return base::Fail("decoded timestamp or dimensions differ from configuration");
    }
    return p;
  }();

  if (!decoded) {
    {
      std::lock_guard lock(mu_);
      ++(s == 0 ? stats_.DecodeErrors : stats_.AuxDecodeErrors);
    }
    // Must be set before openDecoder runs below, which then chooses software.
    if (dec.Hardware()) vs.HardwareFailed[s] = true;
    if (++vs.Failures[s] > kMaxDecodeFailures) {
      return base::Fail(base::Wrap(decoded.error(), "decoder failed after keyframe retries"));
    }
    // Without this, an aux frame could be joined to a main picture from before the failure.
    if (s == 0) vs.DropMain();
    QUARN_RETURN_IF_ERROR(openDecoder(vs, s));
    // The new decoder has seen no earlier frames, so it must start at a keyframe, which the
    // acknowledgement asks for.
    vs.Awaiting[s] = true;
    ack.ForceKeyframe = true;
    return acknowledge();
  }
  vs.Failures[s] = 0;
  vs.Awaiting[s] = false;

  Picture& p = *decoded;
  const proto::VideoConfig& main = vs.Config[0];
  std::optional<Frame> frame;
  if (!options_.NativeImages) {
    std::optional<avcodec::RGBAImage> rgba;
    const std::size_t merged_bytes = rgbaBytes(cfg.Width, cfg.Height);
    if (s == 0 && cfg.HQ) {
      // The planes they replace carry a later main picture.
      if (vs.MainPlanes) dec.Recycle(std::move(*vs.MainPlanes));
      // The planes are kept for the aux frame that may follow. Until then the main picture is
      // shown alone, merged with no aux planes.
      vs.MainPlanes = std::move(p.NV12->Data);
      vs.MainPlanesSource = f.SourceSeq;
      QUARN_ASSIGN_OR_RETURN(rgba, avcodec::MergeNV12(*vs.MainPlanes, std::nullopt, cfg.Width,
                                                      cfg.Height, vs.Returned->Take(merged_bytes)));
    } else if (s == 1) {
      // With main planes from source 41, an aux frame of source 40 gives no picture and is counted
      // as stale; one of source 41 refines what is shown.
      if (vs.MainPlanes && vs.MainPlanesSource == f.SourceSeq) {
        QUARN_ASSIGN_OR_RETURN(
            rgba, avcodec::MergeNV12(*vs.MainPlanes, base::ByteView(p.NV12->Data), cfg.Width,
                                     cfg.Height, vs.Returned->Take(merged_bytes)));
      }
      dec.Recycle(std::move(p.NV12->Data));
    } else {
      rgba = std::move(p.RGBA);
    }
    if (rgba) {
      frame.emplace();
      // The main configuration's visible rectangle applies to refined pictures too.
      frame->Image = visiblePart(*rgba, main, *vs.Returned);
      frame->Returns = vs.Returned;
      // A picture cropped by copying serves again at once: the decoder's
      // own, or a merged one for the next merge.
      if (!rgba->Pix.empty()) {
        if (cfg.HQ) {
          vs.Returned->Give(std::move(rgba->Pix));
        } else {
          dec.Recycle(std::move(rgba->Pix));
        }
      }
    }
  } else if (s == 0) {
    if (cfg.HQ) {
      vs.MainImage.Close();
      vs.HasMainImage = false;
      // A second reference stays here for the aux frame, because the picture itself moves into the
      // frame for the window.
      QUARN_ASSIGN_OR_RETURN(vs.MainImage, p.Native.Retain());
      vs.HasMainImage = true;
      vs.MainImageSource = f.SourceSeq;
    }
    frame.emplace();
    frame->Main = std::move(p.Native);
  } else if (vs.HasMainImage && vs.MainImageSource == f.SourceSeq) {
    // The frame gets a reference of its own, and MainImage remains held by the reader.
    QUARN_ASSIGN_OR_RETURN(avcodec::Image main_ref, vs.MainImage.Retain());
    frame.emplace();
    frame->Main = std::move(main_ref);
    frame->Aux = std::move(p.Native);
  }
  const double decode_ms = millisSince(started);

  // Empty for an aux picture without its main one; that frame is still counted and acknowledged
  // below.
  if (frame) {
    frame->Ready = clock_.Now();
    frame->AgentMS = f.CaptureToSendUs / 1000.0;
    frame->Config = main;
    frame->Sequence = f.Seq;
    frame->SourceSequence = f.SourceSeq;
    frame->DecodeMS = decode_ms;
    if (auto started_at = session_->Video->MessageStarted()) {
      frame->ReceiveDecodeMS = millisSince(*started_at);
    }
    frame->Refinement = s == 1;
    // A main picture ends the "unavailable" text; a refinement leaves it alone.
    if (s == 0) {
      std::lock_guard lock(mu_);
      stats_.PictureStatus.clear();
    }
    // A refused offer ends the reader with the session's own error, or with ErrCanceled if it has
    // none.
    if (!frames_.Offer(std::move(*frame))) {
      return base::Fail(session_->Context.Err().value_or(base::ErrCanceled));
    }
    invalidate_();
  }
  const std::string profile = s == 0 ? dec.Profile() : "";
  const std::string signalled = dec.Colour(false);
  const std::string decoded_colour = dec.Colour(true);
  {
    std::lock_guard lock(mu_);
    if (s == 0) {
      ++stats_.Decoded;
      stats_.DecodeMS = decode_ms;
      stats_.Profile = profile;
      stats_.SignalledColour = signalled;
      stats_.DecodedColour = decoded_colour;
    } else {
      ++stats_.AuxDecoded;
      stats_.AuxDecodeMS = decode_ms;
      stats_.AuxSignalledColour = signalled;
      stats_.AuxDecodedColour = decoded_colour;
      // The content of frame has been moved out by now, but the optional still holds a value, so
      // it tells whether a picture was made.
      ++(frame ? stats_.Refinements : stats_.AuxStale);
    }
  }
  // Comes after the hand-over, so a frame whose offer was refused is not acknowledged.
  return acknowledge();
}

}  // namespace quarn::viewer

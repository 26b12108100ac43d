#include "client/cmd/quarn-remote-client/report.h"

#include "internal/base/files.h"
#include "internal/base/json.h"

namespace quarn::remote_client {

namespace {

using base::json::Value;

Value assistValue(const viewer::Assist& a) {
  Value v = Value::object();
  v["States"] = a.States;
  v["Available"] = a.Available;
  v["Presentation"] = a.Presentation;
  v["Excluded"] = a.Excluded;
  v["Colour"] = a.Colour;
  v["Text"] = a.Text;
  v["Answers"] = a.Answers;
  v["AnswerID"] = a.AnswerID;
  v["Answer"] = static_cast<int>(a.Answer);
  return v;
}

Value cursorValue(const proto::CursorPos& c) {
  Value v = Value::object();
  v["TimestampUs"] = c.TimestampUs;
  v["Visible"] = c.Visible;
  v["X"] = c.X;
  v["Y"] = c.Y;
  v["ShapeHash"] = c.ShapeHash;
  return v;
}

// The shape without its pixels: they are no statistic.
Value shapeValue(const std::shared_ptr<const proto::CursorShape>& s) {
  if (!s) return nullptr;
  Value v = Value::object();
  v["Hash"] = s->Hash;
  v["Format"] = static_cast<int>(s->Format);
  v["HotspotX"] = s->HotspotX;
  v["HotspotY"] = s->HotspotY;
  v["Width"] = s->Width;
  v["Height"] = s->Height;
  v["Pitch"] = s->Pitch;
  return v;
}

Value postitValue(const viewer::Postit& p) {
  Value v = Value::object();
  v["States"] = p.States;
  v["Note"] = base::json::ToValue(p.Note);
  return v;
}

// The snapshot record, field by field in its declared order. The time of
// the input message is a monotonic instant with no meaning outside the
// process and is left out.
Value statsValue(const viewer::Stats& s) {
  Value v = Value::object();
  v["AuxConfig"] = base::json::ToValue(s.AuxConfig);
  v["AuxDecoderName"] = s.AuxDecoderName;
  v["AuxFallback"] = s.AuxFallback;
  v["Profile"] = s.Profile;
  v["SignalledColour"] = s.SignalledColour;
  v["DecodedColour"] = s.DecodedColour;
  v["AuxSignalledColour"] = s.AuxSignalledColour;
  v["AuxDecodedColour"] = s.AuxDecodedColour;
  v["AuxHardware"] = s.AuxHardware;
  v["MergeActive"] = s.MergeActive;
  v["AuxReceived"] = s.AuxReceived;
  v["DecodeErrors"] = s.DecodeErrors;
  v["AuxDecodeErrors"] = s.AuxDecodeErrors;
  v["AuxDecodeMS"] = s.AuxDecodeMS;
  v["ReceiveDecodeMS"] = s.ReceiveDecodeMS;
  v["JitterMS"] = s.JitterMS;
  v["VideoBytesPS"] = s.VideoBytesPS;
  v["ControlBytesPS"] = s.ControlBytesPS;
  v["PingMS"] = s.PingMS;
  v["AgentMS"] = s.AgentMS;
  v["PresentMS"] = s.PresentMS;
  v["RenderMS"] = s.RenderMS;
  v["DisplayedFPS"] = s.DisplayedFPS;
  v["BitrateKbps"] = s.BitrateKbps;
  v["DesktopFPS"] = s.DesktopFPS;
  v["CaptureFPS"] = s.CaptureFPS;
  v["SentFPS"] = s.SentFPS;
  v["AuxKbps"] = s.AuxKbps;
  v["Hardware"] = s.Hardware;
  v["Fallback"] = s.Fallback;
  v["Telemetry"] = base::json::ToValue(s.Telemetry);
  v["DecoderName"] = s.DecoderName;
  v["AuxDecoded"] = s.AuxDecoded;
  v["Refinements"] = s.Refinements;
  v["Submitted"] = s.Submitted;
  v["Refined"] = s.Refined;
  v["Cancelled"] = s.Cancelled;
  v["AuxReplaced"] = s.AuxReplaced;
  v["AuxCancelled"] = s.AuxCancelled;
  v["AuxStale"] = s.AuxStale;
  v["Config"] = base::json::ToValue(s.Config);
  v["Received"] = s.Received;
  v["Decoded"] = s.Decoded;
  v["Displayed"] = s.Displayed;
  v["Replaced"] = s.Replaced;
  v["DecodeMS"] = s.DecodeMS;
  v["NoMouseConnected"] = s.NoMouseConnected;
  v["Error"] = s.Error;
  v["InputMessage"] = s.InputMessage;
  v["PointingText"] = s.PointingText;
  v["ControlText"] = s.ControlText;
  v["PictureStatus"] = s.PictureStatus;
  v["PictureNotice"] = s.PictureNotice;
  v["PointStateReceived"] = s.PointStateReceived;
  v["PointingAvailable"] = s.PointingAvailable;
  v["ControlStateReceived"] = s.ControlStateReceived;
  v["LockOffered"] = s.LockOffered;
  v["LockDefault"] = s.LockDefault;
  v["Assist"] = assistValue(s.Assist);
  v["ControlMode"] = static_cast<int>(s.ControlMode);
  v["Version"] = s.Version;
  v["ClipboardEnabled"] = s.ClipboardEnabled;
  v["Cursor"] = cursorValue(s.Cursor);
  v["Shape"] = shapeValue(s.Shape);
  v["Postit"] = postitValue(s.Postit);
  v["ExactTiles"] = s.ExactTiles;
  v["ExactBytes"] = s.ExactBytes;
  v["ExactPhotoTiles"] = s.ExactPhotoTiles;
  v["ExactPhotoBytes"] = s.ExactPhotoBytes;
  v["ExactLeft"] = s.ExactLeft;
  return v;
}

}  // namespace

std::string ReportJSON(const DiagnosticReport& r) {
  Value v = Value::object();
  v["Seconds"] = r.Seconds;
  v["Stats"] = statsValue(r.Stats);
  v["Peer"] = r.Peer;
  v["Address"] = r.Address;
  v["Status"] = r.Status;
  v["Renderer"] = r.Renderer;
  v["Imported"] = r.Imported;
  v["Uploaded"] = r.Uploaded;
  v["ImportFallbacks"] = r.ImportFallbacks;
  v["GraphicsRecreations"] = r.GraphicsRecreations;
  v["FullscreenCycles"] = r.FullscreenCycles;
  v["Fullscreen"] = r.Fullscreen;
  return base::json::Dump(v, 2) + "\n";
}

base::Status WriteReport(const std::filesystem::path& path, const DiagnosticReport& report) {
  return base::files::WriteSecret(path, ReportJSON(report));
}

base::Status DestroyResult(bool diagnostic, const std::string& report_path,
                           const DiagnosticReport& report, bool frame_decoded,
                           base::Status destroy_error) {
  if (!diagnostic) return destroy_error;
  if (!report_path.empty()) {
    if (auto st = WriteReport(report_path, report); !st) return st;
  }
  if (!frame_decoded) return base::Fail(std::string(kNoVideoDecoded) + report.Status);
  return destroy_error;
}

}  // namespace quarn::remote_client

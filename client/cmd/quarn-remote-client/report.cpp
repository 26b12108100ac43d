/*
 * Writes a diagnostic window's figures as JSON and decides with which result the window ends.
 * Tables pair each key with a pointer to a member; tableValue walks a table and hands each member
 * to reportValue, which picks the JSON form by type and returns to tableValue for nested records.
 * Key names and their order thus come from the tables, not from the structs. DestroyResult sits on
 * top: it calls WriteReport, which stores the text made by ReportJSON.
 */
#include "client/cmd/quarn-remote-client/report.h"

#include <memory>
#include <string>
#include <tuple>
#include <type_traits>

#include "internal/base/files.h"
#include "internal/base/json.h"

namespace quarn::remote_client {

namespace {

using base::json::Field;
using base::json::Value;

// The records of the statistics snapshot as the report writes them, each a
// table of its fields in declared order. The time of the input message is a
// monotonic instant with no meaning outside the process and is left out;
// the cursor shape goes without its pixels, which are no statistic.
constexpr auto kAssistFields = std::make_tuple(
    Field("States", &viewer::Assist::States), Field("Available", &viewer::Assist::Available),
    Field("Presentation", &viewer::Assist::Presentation),
    Field("Excluded", &viewer::Assist::Excluded), Field("Colour", &viewer::Assist::Colour),
    Field("Text", &viewer::Assist::Text), Field("Answers", &viewer::Assist::Answers),
    Field("AnswerID", &viewer::Assist::AnswerID), Field("Answer", &viewer::Assist::Answer));

// Used for the Cursor member of the statistics. A member of the struct appears in the report only
// once it has a line in its table.
constexpr auto kCursorFields = std::make_tuple(
    Field("TimestampUs", &proto::CursorPos::TimestampUs),
    Field("Visible", &proto::CursorPos::Visible), Field("X", &proto::CursorPos::X),
    Field("Y", &proto::CursorPos::Y), Field("ShapeHash", &proto::CursorPos::ShapeHash));

// Used for the Shape member, which is a shared pointer and may be null; reportValue checks that
// before it reads through this table.
constexpr auto kShapeFields = std::make_tuple(
    Field("Hash", &proto::CursorShape::Hash), Field("Format", &proto::CursorShape::Format),
    Field("HotspotX", &proto::CursorShape::HotspotX),
    Field("HotspotY", &proto::CursorShape::HotspotY), Field("Width", &proto::CursorShape::Width),
    Field("Height", &proto::CursorShape::Height), Field("Pitch", &proto::CursorShape::Pitch));

constexpr auto kPostitFields =
    std::make_tuple(Field("States", &viewer::Postit::States), Field("Note", &viewer::Postit::Note));

// The order of the lines is the order of the keys in the file. The compiler checks the member
// pointers but not the key texts, so a key that is misspelt still compiles, and one used twice
// would overwrite its earlier value.
constexpr auto kStatsFields = std::make_tuple(
    Field("AuxConfig", &viewer::Stats::AuxConfig),
    Field("AuxDecoderName", &viewer::Stats::AuxDecoderName),
    Field("AuxFallback", &viewer::Stats::AuxFallback), Field("Profile", &viewer::Stats::Profile),
    Field("SignalledColour", &viewer::Stats::SignalledColour),
    Field("DecodedColour", &viewer::Stats::DecodedColour),
    Field("AuxSignalledColour", &viewer::Stats::AuxSignalledColour),
    Field("AuxDecodedColour", &viewer::Stats::AuxDecodedColour),
    Field("AuxHardware", &viewer::Stats::AuxHardware),
    Field("MergeActive", &viewer::Stats::MergeActive),
    Field("AuxReceived", &viewer::Stats::AuxReceived),
    Field("DecodeErrors", &viewer::Stats::DecodeErrors),
    Field("AuxDecodeErrors", &viewer::Stats::AuxDecodeErrors),
    Field("AuxDecodeMS", &viewer::Stats::AuxDecodeMS),
    Field("ReceiveDecodeMS", &viewer::Stats::ReceiveDecodeMS),
    Field("JitterMS", &viewer::Stats::JitterMS),
    Field("VideoBytesPS", &viewer::Stats::VideoBytesPS),
    Field("ControlBytesPS", &viewer::Stats::ControlBytesPS),
    Field("PingMS", &viewer::Stats::PingMS), Field("AgentMS", &viewer::Stats::AgentMS),
    Field("PresentMS", &viewer::Stats::PresentMS), Field("RenderMS", &viewer::Stats::RenderMS),
    Field("DisplayedFPS", &viewer::Stats::DisplayedFPS),
    Field("BitrateKbps", &viewer::Stats::BitrateKbps),
    Field("DesktopFPS", &viewer::Stats::DesktopFPS),
    Field("CaptureFPS", &viewer::Stats::CaptureFPS), Field("SentFPS", &viewer::Stats::SentFPS),
    Field("AuxKbps", &viewer::Stats::AuxKbps), Field("Hardware", &viewer::Stats::Hardware),
    Field("Fallback", &viewer::Stats::Fallback), Field("Telemetry", &viewer::Stats::Telemetry),
    Field("DecoderName", &viewer::Stats::DecoderName),
    Field("AuxDecoded", &viewer::Stats::AuxDecoded),
    Field("Refinements", &viewer::Stats::Refinements),
    Field("Submitted", &viewer::Stats::Submitted), Field("Refined", &viewer::Stats::Refined),
    Field("Cancelled", &viewer::Stats::Cancelled),
    Field("AuxReplaced", &viewer::Stats::AuxReplaced),
    Field("AuxCancelled", &viewer::Stats::AuxCancelled),
    Field("AuxStale", &viewer::Stats::AuxStale), Field("Config", &viewer::Stats::Config),
    Field("Received", &viewer::Stats::Received), Field("Decoded", &viewer::Stats::Decoded),
    Field("Displayed", &viewer::Stats::Displayed), Field("Replaced", &viewer::Stats::Replaced),
    Field("DecodeMS", &viewer::Stats::DecodeMS),
    Field("NoMouseConnected", &viewer::Stats::NoMouseConnected),
    Field("Error", &viewer::Stats::Error), Field("InputMessage", &viewer::Stats::InputMessage),
    Field("PointingText", &viewer::Stats::PointingText),
    Field("ControlText", &viewer::Stats::ControlText),
    Field("PictureStatus", &viewer::Stats::PictureStatus),
    Field("PictureNotice", &viewer::Stats::PictureNotice),
    Field("PointStateReceived", &viewer::Stats::PointStateReceived),
    Field("PointingAvailable", &viewer::Stats::PointingAvailable),
    Field("ControlStateReceived", &viewer::Stats::ControlStateReceived),
    Field("LockOffered", &viewer::Stats::LockOffered),
    Field("LockDefault", &viewer::Stats::LockDefault), Field("Assist", &viewer::Stats::Assist),
    Field("ControlMode", &viewer::Stats::ControlMode), Field("Version", &viewer::Stats::Version),
    Field("ClipboardEnabled", &viewer::Stats::ClipboardEnabled),
    Field("Cursor", &viewer::Stats::Cursor), Field("Shape", &viewer::Stats::Shape),
    Field("Postit", &viewer::Stats::Postit), Field("ExactTiles", &viewer::Stats::ExactTiles),
    Field("ExactBytes", &viewer::Stats::ExactBytes),
    Field("ExactPhotoTiles", &viewer::Stats::ExactPhotoTiles),
    Field("ExactPhotoBytes", &viewer::Stats::ExactPhotoBytes),
    Field("ExactLeft", &viewer::Stats::ExactLeft));

// Declared ahead because reportValue and tableValue call each other: ordinary name lookup inside a
// template finds just what is declared before it.
template <class R, class Fields>
Value tableValue(const R& record, const Fields& fields);

// One field's value: enumerations as their numbers, the snapshot's own
// records by their tables, numbers and texts as they are, other records by
// their JSON form.
template <class T>
Value reportValue(const T& x) {
  // The chain is decided at compile time and only the branch that matches T is instantiated, so
  // each may use operations that other types lack. A new nested record that should go through a
  // table needs a branch here, before the last one.
  if constexpr (std::is_enum_v<T>) {
    // The report holds the number and not a name, so renumbering an enumeration changes what the
    // report says.
    return static_cast<int>(x);
  } else if constexpr (std::is_same_v<T, viewer::Assist>) {
    return tableValue(x, kAssistFields);
  } else if constexpr (std::is_same_v<T, proto::CursorPos>) {
    return tableValue(x, kCursorFields);
  } else if constexpr (std::is_same_v<T, std::shared_ptr<const proto::CursorShape>>) {
    // Without a shape the key stays in the report with the value null, so the set of keys does not
    // depend on whether a cursor shape has arrived.
    return x ? tableValue(*x, kShapeFields) : Value(nullptr);
  } else if constexpr (std::is_same_v<T, viewer::Postit>) {
    return tableValue(x, kPostitFields);
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    // is_arithmetic covers bool too, so flags take this branch along with integers and
    // floating-point numbers.
    return Value(x);
  } else {
    // Reached for instance by Config, which has no table here: the keys inside it come from that
    // type's own JSON conversion.
    return base::json::ToValue(x);
  }
}

template <class R, class Fields>
Value tableValue(const R& record, const Fields& fields) {
  // Starts as an object and not as null, so even an empty table would give {}.
  Value v = Value::object();
  // The fold over the comma operator runs strictly from left to right, so keys are inserted in
  // table order: for a Postit first States, then Note.
  std::apply([&](const auto&... f) { ((v[f.Key] = reportValue(record.*(f.Member))), ...); },
             fields);
  return v;
}

}  // namespace

std::string ReportJSON(const DiagnosticReport& r) {
  // The outer object is filled by hand. The order of these assignments is the order of the keys in
  // the file and follows the fields of DiagnosticReport; a new field needs a line at its place
  // here.
  Value v = Value::object();
  v["Seconds"] = r.Seconds;
  // The one nested part: all keys of the statistics end up under "Stats", one level deeper.
  v["Stats"] = tableValue(r.Stats, kStatsFields);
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
  // WriteSecret gives the file its mode 0600; an ordinary stream would leave the mode to the
  // process's umask.
  return base::files::WriteSecret(path, ReportJSON(report));
}

base::Status DestroyResult(bool diagnostic, const std::string& report_path,
                           const DiagnosticReport& report, bool frame_decoded,
                           base::Status destroy_error) {
  // For other windows the path, the report and frame_decoded are not looked at.
  if (!diagnostic) return destroy_error;
  if (!report_path.empty()) {
    // Written before the video rule is applied, so a run without a picture still leaves its
    // report. A failed write ends the function here and so hides both a missing picture and the
    // destroy event's error.
    if (auto st = WriteReport(report_path, report); !st) return st;
  }
  // Comes before the destroy event's own error: when no frame was decoded, the status line tells
  // why, as in "no video decoded: Could not connect to the agent."
  if (!frame_decoded) return base::Fail(std::string(kNoVideoDecoded) + report.Status);
  return destroy_error;
}

}  // namespace quarn::remote_client

// The result of every command, its JSON form and how it is printed.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/json.h"

namespace quarn::remote_client_ai {

namespace json = base::json;

// Exit codes beside 0 (success) and 1 (failure).
inline constexpr std::int64_t kExitEsc = 2;
inline constexpr std::int64_t kExitTimeout = 3;
inline constexpr std::int64_t kExitDisconnected = 4;
inline constexpr std::int64_t kExitNoPicture = 5;

// A saved picture of a remote screen; actions name its frame.
struct Picture {
  std::uint64_t Frame = 0;
  std::uint64_t Generation = 0;
  std::uint8_t Screen = 0;
  std::uint16_t Width = 0;
  std::uint16_t Height = 0;
  // The screen still shows the picture of frame Frame.
  bool Unchanged = false;
  std::string Path;
  // The screen's own size; not written.
  std::uint16_t NativeWidth = 0;
  std::uint16_t NativeHeight = 0;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("frame", &Picture::Frame), json::Field("generation", &Picture::Generation),
      json::Field("screen", &Picture::Screen), json::Field("width", &Picture::Width),
      json::Field("height", &Picture::Height), json::Field("unchanged", &Picture::Unchanged),
      json::Field("path", &Picture::Path));
};

struct PostitNoteEdited {
  std::string At;
  std::string Who;
  // The edit was made at the remote computer.
  bool Zirare = false;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("at", &PostitNoteEdited::At), json::Field("who", &PostitNoteEdited::Who),
      json::Field("remote", &PostitNoteEdited::Zirare));
};

struct PostitNote {
  std::string Text;
  std::uint64_t Version = 0;
  std::optional<PostitNoteEdited> Edited;
  bool Pinned = false;
  bool Shown = false;
  bool Writable = false;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("text", &PostitNote::Text), json::Field("version", &PostitNote::Version),
      json::Field("edited", &PostitNote::Edited, json::kOmitEmpty),
      json::Field("pinned", &PostitNote::Pinned), json::Field("shown", &PostitNote::Shown),
      json::Field("writable", &PostitNote::Writable));
};

struct StepResponse;

struct Response {
  // The agent's own answer when Status says something else.
  std::string ActionStatus;
  std::string Status;
  std::int64_t Code = 0;
  std::string Error;
  std::string Computer;
  std::vector<std::string> Computers;
  std::optional<remote_client_ai::Picture> Picture;
  std::string Output;
  std::string Detail;
  std::string Path;
  std::vector<StepResponse> Steps;
  std::optional<PostitNote> Postit;
  std::int64_t FirstOutputMS = 0;
  // Not written: the action-log line of the command, the AI name of the
  // session that produced it, and the gateway that reached the computer.
  std::string Line;
  std::string AIName;
  std::string Gateway;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("action_status", &Response::ActionStatus, json::kOmitEmpty),
      json::Field("status", &Response::Status), json::Field("exit_code", &Response::Code),
      json::Field("error", &Response::Error, json::kOmitEmpty),
      json::Field("computer", &Response::Computer, json::kOmitEmpty),
      json::Field("computers", &Response::Computers, json::kOmitEmpty),
      json::Field("picture", &Response::Picture, json::kOmitEmpty),
      json::Field("output", &Response::Output, json::kOmitEmpty),
      json::Field("detail", &Response::Detail, json::kOmitEmpty),
      json::Field("path", &Response::Path, json::kOmitEmpty),
      json::Field("steps", &Response::Steps, json::kOmitEmpty),
      json::Field("postit", &Response::Postit, json::kOmitEmpty),
      json::Field("first_output_ms", &Response::FirstOutputMS, json::kOmitEmpty));
};

// One step of a batch: its position and action word, then the fields of a
// response at the same level.
struct StepResponse : Response {
  std::int64_t Step = 0;
  std::string Action;

  // The step's own fields first, then the response's in their order.
  static constexpr auto kJsonFields =
      std::tuple_cat(std::make_tuple(json::Field("step", &StepResponse::Step),
                                     json::Field("action", &StepResponse::Action)),
                     Response::kJsonFields);
};

// The result of a failure: status "error", exit code 1 and the message.
Response ErrorResult(std::string message);

// Prints the result of `operation` and returns its exit code: the action
// line on `err` first, then one JSON object per line with `json` (and the
// steps of do always), else lines for a reader on `out` and the error on
// `err`.
std::int64_t Output(bool json, std::string_view operation, const Response& r, std::ostream& out,
                    std::ostream& err);

}  // namespace quarn::remote_client_ai

/*
 * Pins down the exact text that Output writes to both streams, its exit codes, and the JSON form
 * of a response. The first test builds sample responses and runs them through a table of cases,
 * the second prints to a stream that has already failed, and the third encodes a response and
 * decodes it again. The expected strings hold complete output, so a changed field order, a new
 * field or a lost newline fails a case.
 */
#include "cmd/quarn-remote-client-ai/response.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quarn::remote_client_ai {
namespace {

Response shotResult(bool unchanged) {
  Response r;
  r.Status = "ok";
  r.Computer = "TEST-1";
  // The native size differs from the picture's size and is absent from the expected JSON, which
  // proves that it is not written.
  r.Picture = remote_client_ai::Picture{.Frame = 17,
                                        .Generation = 2,
                                        .Screen = 1,
                                        .Width = 1280,
                                        .Height = 720,
                                        .Unchanged = unchanged,
                                        .Path = "/w/shots/17.png",
                                        .NativeWidth = 2560,
                                        .NativeHeight = 1440};
  return r;
}

TEST(OutputTest, PrintsEachKindOfResult) {
  Response connected;
  connected.Status = "connected";
  connected.Computer = "TEST-1";

  // ActionStatus is neither empty nor "ok", so it follows the status in brackets on out, while the
  // error goes to err and the code stays 5.
  Response no_picture;
  no_picture.Status = "ok-no-picture";
  no_picture.ActionStatus = "space";
  no_picture.Code = kExitNoPicture;
  no_picture.Error = "the picture did not arrive";

  Response computers;
  computers.Status = "ok";
  computers.Computers = {"PC1 (abc-def)", "PC2 (123-456)"};

  // run is a quiet operation: its status "exit" is not printed, and the output keeps its missing
  // final newline.
  Response run;
  run.Status = "exit";
  run.Output = "line 1\nno end";
  run.Code = 3;

  // Covers the order on err, with the action line before the error. The status "error" puts
  // nothing on out in the plain form.
  Response logged = ErrorResult("there is no running AI session");
  logged.Line = "12:00:00 default \u00b7 - \u00b7 shot \u00b7 error";

  // A detail takes the place of the status, so "stopped" must not appear.
  Response detail;
  detail.Status = "stopped";
  detail.Detail = "off in 300 ms";

  // This code is above 2147483647, the largest signed 32-bit value, so it shows that codes pass
  // through whole, both as the return value and in the JSON.
  Response big;
  big.Status = "exit";
  big.Code = 3221225477;

  // The batch's own code 1 is what Output returns, although step 3 carries 2. The case passes
  // false for JSON and still expects one object per line, because do prints its steps that way in
  // both modes.
  Response batch;
  batch.Status = "error";
  batch.Code = 1;
  StepResponse s1;
  s1.Step = 1;
  s1.Action = "click";
  s1.Status = "ok";
  // Copies of the first step keep its "ok" and code 0 unless they are set again below.
  StepResponse s2 = s1;
  s2.Step = 2;
  s2.Action = "shot";
  s2.Picture = shotResult(false).Picture;
  StepResponse s3 = s1;
  s3.Step = 3;
  s3.Action = "type";
  s3.Status = "esc";
  s3.Code = kExitEsc;
  StepResponse s4 = s1;
  s4.Step = 4;
  s4.Action = "key";
  s4.Status = "error";
  s4.Code = 1;
  s4.Error = "not run";
  batch.Steps = {s1, s2, s3, s4};

  struct Case {
    const char* Name;
    bool JSON;
    const char* Operation;
    Response R;
    std::string Out, Err;
    std::int64_t Code;
  } cases[] = {
      {"shot", false, "shot", shotResult(false), "frame 17 /w/shots/17.png\n", "", 0},
      {"shot as JSON", true, "shot", shotResult(false),
       R"({"status":"ok","exit_code":0,"computer":"TEST-1","picture":{"frame":17,"generation":2,)"
       R"("screen":1,"width":1280,"height":720,"unchanged":false,"path":"/w/shots/17.png"}})"
       "\n",
       "", 0},
      {"unchanged", false, "shot", shotResult(true), "unchanged since frame 17\n", "", 0},
      {"connected", false, "connect", connected, "connected TEST-1\n", "", 0},
      {"no picture", false, "ask", no_picture, "ok-no-picture (space)\n",
       "the picture did not arrive\n", 5},
      {"computers", false, "computers", computers, "PC1 (abc-def)\nPC2 (123-456)\n", "", 0},
      {"run", false, "run", run, "line 1\nno end", "", 3},
      {"error with line", false, "shot", logged, "",
       "12:00:00 default \u00b7 - \u00b7 shot \u00b7 error\nthere is no running AI session\n", 1},
      {"error with line as JSON", true, "shot", logged,
       R"({"status":"error","exit_code":1,"error":"there is no running AI session"})"
       "\n",
       "12:00:00 default \u00b7 - \u00b7 shot \u00b7 error\n", 1},
      {"detail", false, "play-stop", detail, "off in 300 ms\n", "", 0},
      {"big exit code", true, "run", big, "{\"status\":\"exit\",\"exit_code\":3221225477}\n", "",
       3221225477},
      {"batch", false, "do", batch,
       "{\"step\":1,\"action\":\"click\",\"status\":\"ok\",\"exit_code\":0}\n"
       "{\"step\":2,\"action\":\"shot\",\"status\":\"ok\",\"exit_code\":0,\"picture\":{\"frame\":"
       "17,"
       "\"generation\":2,\"screen\":1,\"width\":1280,\"height\":720,\"unchanged\":false,"
       "\"path\":\"/w/shots/17.png\"}}\n"
       "{\"step\":3,\"action\":\"type\",\"status\":\"esc\",\"exit_code\":2}\n"
       "{\"step\":4,\"action\":\"key\",\"status\":\"error\",\"exit_code\":1,\"error\":\"not "
       "run\"}\n",
       "", 1},
  };
  for (const auto& c : cases) {
    // Fresh streams for each case keep earlier text out of the comparison.
    std::ostringstream out, err;
    EXPECT_EQ(Output(c.JSON, c.Operation, c.R, out, err), c.Code) << c.Name;
    EXPECT_EQ(out.str(), c.Out) << c.Name;
    EXPECT_EQ(err.str(), c.Err) << c.Name;
  }
}

TEST(OutputTest, AStepThatCannotBeWrittenFailsTheBatch) {
  Response batch;
  batch.Status = "ok";
  StepResponse step;
  step.Step = 1;
  step.Action = "shot";
  step.Status = "ok";
  batch.Steps = {step};
  std::ostringstream out, err;
  // With the stream already bad, the check after the step sees the failure and the result is 1,
  // although the batch's code is 0.
  out.setstate(std::ios::badbit);
  EXPECT_EQ(Output(false, "do", batch, out, err), 1);
  // A whole response that cannot be written keeps its code.
  EXPECT_EQ(Output(true, "status", batch, out, err), 0);
}

TEST(OutputTest, ThePostitAndStepsReadBack) {
  Response r;
  r.Status = "ok";
  // Pinned and Writable are left unset and still show up as false in the text: these fields are
  // not marked to be omitted when empty.
  r.Postit = PostitNote{.Text = "hello",
                        .Version = 3,
                        .Edited = PostitNoteEdited{.At = "2026-01-01T10:00:00Z", .Who = "Ann"},
                        .Shown = true};
  r.FirstOutputMS = 12;
  const std::string text = json::Encode(r);
  EXPECT_EQ(text, R"({"status":"ok","exit_code":0,"postit":{"text":"hello","version":3,"edited":)"
                  R"({"at":"2026-01-01T10:00:00Z","who":"Ann","remote":false},"pinned":false,)"
                  R"("shown":true,"writable":false},"first_output_ms":12})");
  auto back = json::Decode<Response>(text);
  // Stops the test here on a failed decode, since the lines below read through the result.
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Postit->Edited->Who, "Ann");
  EXPECT_EQ(back->FirstOutputMS, 12);
}

}  // namespace
}  // namespace quarn::remote_client_ai

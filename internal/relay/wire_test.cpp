/*
 * Checks the relay's JSON wire format in both directions: the exact text a Hello encodes to, and
 * what decodeMessage makes of well-formed and malformed frames. The control-frame test goes one
 * layer up, pushing frames into a FakeWebSocket and letting readControl sort them into messages,
 * refusals and other errors. The last test calls RefusalOf directly to pin the range of its
 * waiting time.
 */
#include "internal/relay/wire.h"

#include <gtest/gtest.h>

#include "internal/relay/fake_websocket.h"
#include "internal/relay/handshake_internal.h"
#include "internal/relay/wire_internal.h"

namespace quarn::relay {
namespace {

using namespace std::chrono_literals;

TEST(RelayHelloTest, WritesOnlyTheKeysItHas) {
  Hello h;
  h.Type = "hello";
  h.Role = "viewer_data";
  h.Session = "s-1";
  h.Channel = "sync";
  h.Attempt = "2";
  // SPKI is unset yet its key is written, because its field has no kOmitEmpty; the unset name,
  // parent and flags vanish. Keys follow the order of kJsonFields, not that of the assignments.
  EXPECT_EQ(json::Encode(h),
            R"({"type":"hello","role":"viewer_data","spki":"","session":"s-1","channel":"sync",)"
            R"("attempt":"2"})");

  Hello v;
  v.Type = "hello";
  v.Role = "viewer";
  v.SPKI = "AAE=";
  v.Name = "desk <1>";
  v.AIPrompts = true;
  EXPECT_EQ(json::Encode(v),
            R"({"type":"hello","role":"viewer","spki":"AAE=","name":"desk \u003c1\u003e",)"
            R"("ai_prompts":true})");
}

TEST(RelayMessageTest, DecodesBothShapesOfAgent) {
  auto found = decodeMessage(
      R"({"type":"found","agent":{"fingerprint":"ab","name":"Desk","system":{"os":"windows",)"
      R"("ram_bytes":17179869184}},"unknown":[1,2]})");
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_TRUE(found->Agent.Info);
  EXPECT_EQ(found->Agent.Info->Fingerprint, "ab");
  EXPECT_EQ(found->Agent.Info->System.OS, "windows");
  EXPECT_EQ(found->Agent.Info->System.RAMBytes, 17179869184u);

  // The key is spelled "Type" here and still fills Message::Type, so key matching ignores letter
  // case. A string under agent lands in Key and leaves Info empty.
  auto refused = decodeMessage(R"({"Type":"error","code":"denied","agent":"cd","retry_after":3})");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->Agent.Info);
  EXPECT_EQ(refused->Agent.Key, "cd");
  EXPECT_EQ(refused->Type, "error");
  EXPECT_EQ(refused->RetryAfter, 3);
}

TEST(RelayMessageTest, DecodesBytesAndLists) {
  auto m = decodeMessage(
      R"({"type":"logged_in","certificate":"AQID","ca":"","lan_access":true,)"
      R"("ais":[{"account":"x","name":"Bot","logged_in":true}],"cas":[{"id":"g","certificate":"BA=="}]})");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Certificate, (base::Bytes{1, 2, 3}));
  EXPECT_TRUE(m->CA.empty());
  EXPECT_TRUE(m->LANAccess);
  ASSERT_EQ(m->AIs.size(), 1u);
  EXPECT_EQ(m->AIs[0], (AIAccount{"x", "Bot", true}));
  ASSERT_EQ(m->CAs.size(), 1u);
  EXPECT_EQ(m->CAs[0].Certificate, (base::Bytes{4}));
}

TEST(RelayMessageTest, RefusesMalformed) {
  // Inputs fail at different stages: null and [] are valid JSON but not objects, "AQI" lacks its
  // base64 padding, and a number as a nested fingerprint spoils the whole message.
  for (std::string_view bad :
       {"", "null", "[]", "\"ok\"", "{", R"({"type":1})", R"({"agent":5})",
        R"({"certificate":"AQI"})", R"({"certificate":"A#=="})", R"({"retry_after":1.5})",
        R"({"type":"ok"} {})", R"({"agents":[{"fingerprint":7}]})"}) {
    auto m = decodeMessage(bad);
    ASSERT_FALSE(m) << bad;
    EXPECT_TRUE(m.error().Is(ErrInvalidJSON)) << bad;
  }
}

TEST(RelayReadControlTest, ClassifiesFrames) {
  struct Case {
    FrameKind Kind;
    std::string Text;
    std::optional<std::string> Error;  // expected error text
    bool Refusal;                      // the error carries a relay Error
  } cases[] = {
      {FrameKind::kText, R"({"type":"challenge","nonce":"AA=="})", std::nullopt, false},
      {FrameKind::kBinary, R"({"type":"challenge"})", "relay sent an unexpected message", false},
      {FrameKind::kText, "not json", "relay sent invalid JSON", false},
      {FrameKind::kText, R"({"type":"error","code":"throttled","retry_after":30})",
       "relay refused: throttled", true},
      {FrameKind::kText, R"({"type":"error","code":"capacity","session":"s1"})", std::nullopt,
       false},
      {FrameKind::kText, R"({"type":"error","code":"denied","agent":"ab12"})", std::nullopt, false},
  };
  for (const auto& c : cases) {
    testing::FakeWebSocket ws;
    ws.Push(c.Kind, base::AsBytes(c.Text));
    ControlFrame f = readControl(ws);
    // An error frame naming a session or an agent comes back as a plain message; the one with
    // neither becomes a refusal.
    if (!c.Error) {
      EXPECT_FALSE(f.Err) << c.Text;
      continue;
    }
    ASSERT_TRUE(f.Err) << c.Text;
    EXPECT_EQ(f.Err->Message(), *c.Error);
    const auto* refusal = f.Err->As<Error>();
    EXPECT_EQ(refusal != nullptr, c.Refusal) << c.Text;
    if (refusal != nullptr) {
      // Only the throttled case carries a refusal, so its values are fixed here; another refusal
      // case would need its own.
      EXPECT_EQ(refusal->Code, "throttled");
      EXPECT_EQ(refusal->RetryAfter, std::chrono::seconds(30));
      EXPECT_EQ(f.Msg.Type, "error");  // returned beside the error
    }
  }

  testing::FakeWebSocket closed;
  closed.PushError(base::ErrTimeout);
  EXPECT_TRUE(readControl(closed).Err->Is(base::ErrTimeout));
}

// A retry_after of INT64_MAX is cut to 3,153,600,000 seconds, about 3.15e18 nanoseconds, which
// fits in 64 bits and leaves room for the clock's present reading; -5 becomes 0.
TEST(RelayReadControlTest, RetryAfterIsHeldToARange) {
  struct Case {
    std::int64_t RetryAfter;
    std::chrono::seconds Want;
  } cases[] = {
      {-5, 0s},
      {0, 0s},
      {30, 30s},
      {INT64_MAX, std::chrono::seconds(std::int64_t{100} * 365 * 24 * 3600)},
  };
  for (const auto& c : cases) {
    Message m;
    m.Type = "error";
    m.Code = "throttled";
    m.RetryAfter = c.RetryAfter;
    base::Error err = RefusalOf(m);
    const auto* refusal = err.As<Error>();
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->RetryAfter, c.Want) << c.RetryAfter;
    // Waiting for it from now can be computed without overflow.
    EXPECT_GT(std::chrono::system_clock::now() + refusal->RetryAfter,
              std::chrono::system_clock::now() - 1s);
  }
}

}  // namespace
}  // namespace quarn::relay

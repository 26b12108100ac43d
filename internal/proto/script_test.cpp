/*
 * Checks the rules, error texts and JSON form of the script and post-it messages. Small builders
 * supply a message to start from, and the tables of cases change a field or two to land on either
 * side of a limit. The rule helper then expects the same outcome from encoder and decoder.
 * Separate tests cover a very large payload, the exact text on the wire, and round trips with
 * truncated payloads.
 */
#include "internal/proto/script.h"

#include <gtest/gtest.h>

#include "internal/proto/proto_test_util.h"

namespace quarn::proto {
namespace {

using testing::DecodePayload;
using testing::ErrorOf;
using testing::ExpectRoundTripAndCuts;

// Encoder and decoder apply the same rules: `want` from both.
template <class T>
void expectRule(const T& m, const std::string& want) {
  EXPECT_EQ(ErrorOf(m.EncodePayload()), want);
  // The plain JSON encoder does not call Validate, so a message that EncodePayload refuses can
  // still be written out and put before the decoder.
  EXPECT_EQ(ErrorOf(DecodePayload(T::kType, base::AsBytes(base::json::Encode(m)))), want);
}

// Repeats the bytes of the given text, so one call with a two-byte letter and n = 4000 gives 8000
// bytes but 4000 characters.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Passes every rule as it stands, so a case that changes one field fails because of that field
// alone.
ScriptExec script() {
  ScriptExec s;
  s.System = "linux";
  s.Context = "user";
  s.Name = "cleanup.sh";
  s.Body = "#!/bin/sh\nrm -rf ~/.cache/thumbnails\n";
  s.MaxSeconds = 60;
  return s;
}

PostitState note(std::string text, std::uint64_t version) {
  PostitState s;
  s.Text = std::move(text);
  s.Version = version;
  return s;
}

// The ID must not be 0, or each edit built here would be refused before its operation is looked
// at.
PostitEdit edit(std::string op, std::string text = "") {
  PostitEdit e;
  e.ID = 7;
  e.Op = std::move(op);
  e.Text = std::move(text);
  return e;
}

// The first three cases show that the limit counts characters: 4000 Cyrillic letters take 8000
// bytes and 4000 CJK characters 12000, yet both pass, while one more ASCII letter after the
// Cyrillic text fails. A carriage return is refused even as part of a line ending.
TEST(PostitTextTest, Rule) {
  struct Case {
    const char* Name;
    std::string Text;
    bool Ok;
  } cases[] = {
      {"4000 Cyrillic characters", repeat("ж", 4000), true},
      {"4001 characters", repeat("ж", 4000) + "a", false},
      {"4000 CJK characters", repeat("漢", 4000), true},
      {"carriage return", "line\r\nnext", false},
      {"tabs and line feeds", "a\tb\nc\n\n", true},
      {"DEL", "a\x7f", false},
      {"C1 control allowed", "a\u0085b", true},
      {"not UTF-8", "a\xff", false},
      {"empty", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidPostitText(c.Text), c.Ok) << c.Name;
}

TEST(ScriptExecTest, Check) {
  struct Case {
    const char* Name;
    ScriptExec S;
    bool Ok;
  };
  // Takes the message by value and returns the changed copy, so cases do not affect one another.
  auto with = [](ScriptExec s, auto&& f) {
    f(s);
    return s;
  };
  // Limits are tried in pairs, the last value allowed and the first one refused: 86400 and 86401
  // seconds, 262144 and 262145 body bytes, 96 and 97 name bytes. The body with a zero byte is
  // built with an explicit length, as the literal would otherwise end at that byte.
  Case cases[] = {
      {"script", script(), true},
      {"any system admin",
       with(script(),
            [](auto& s) {
              s.System = "";
              s.Context = "admin";
            }),
       true},
      {"system bsd", with(script(), [](auto& s) { s.System = "bsd"; }), false},
      {"context root", with(script(), [](auto& s) { s.Context = "root"; }), false},
      {"86400 s", with(script(), [](auto& s) { s.MaxSeconds = 86400; }), true},
      {"86401 s", with(script(), [](auto& s) { s.MaxSeconds = 86401; }), false},
      {"0 s", with(script(), [](auto& s) { s.MaxSeconds = 0; }), false},
      {"body 262144 bytes", with(script(), [](auto& s) { s.Body = std::string(262144, 'x'); }),
       true},
      {"body 262145 bytes", with(script(), [](auto& s) { s.Body = std::string(262145, 'x'); }),
       false},
      {"empty body", with(script(), [](auto& s) { s.Body = ""; }), false},
      {"body with zero byte", with(script(), [](auto& s) { s.Body = std::string("a\0b", 3); }),
       false},
      {"name 96 bytes", with(script(), [](auto& s) { s.Name = std::string(96, 'n'); }), true},
      {"name 97 bytes", with(script(), [](auto& s) { s.Name = std::string(97, 'n'); }), false},
      {"name with slash", with(script(), [](auto& s) { s.Name = "a/b.sh"; }), false},
      {"reserved name", with(script(), [](auto& s) { s.Name = "con.ps1"; }), false},
  };
  for (const auto& c : cases) {
    // The checks sit in a shared helper, so a failure there needs the case's name to be traced to
    // its row.
    SCOPED_TRACE(c.Name);
    expectRule(c.S, c.Ok ? "" : "proto: invalid script");
  }
  EXPECT_EQ(
      ErrorOf(DecodePayload(kinds::kScriptExec, base::AsBytes(std::string_view("{\"name\"")))),
      "proto: invalid script");
}

// A frame as large as the kind allows, padded with 140,000 unknown keys: the
// reader must not spend time per key that grows with the keys before it.
TEST(ScriptExecTest, FrameOfManyUnknownKeysDecodes) {
  std::string payload = base::json::Encode(script());
  // Takes off the closing brace so that more keys can follow the script's own fields; it is put
  // back after the loop.
  payload.pop_back();
  // Each entry takes 6 bytes plus the digits of its number: 840,000 bytes and 728,890 digits make
  // 1,568,890 in all, which with the script itself falls between the two bounds asserted below.
  for (int i = 0; i < 140000; ++i) payload += ",\"k" + std::to_string(i) + "\":0";
  payload += '}';
  ASSERT_GT(payload.size(), 1500000u);
  ASSERT_LE(payload.size(), 1573888u);
  auto got = testing::Decoded<ScriptExec>(base::AsBytes(std::string_view(payload)));
  EXPECT_EQ(got.Name, "cleanup.sh");
  EXPECT_EQ(got.MaxSeconds, 60u);
}

TEST(PostitStateTest, Check) {
  struct Case {
    const char* Name;
    PostitState S;
    bool Ok;
  };
  auto with = [](PostitState s, auto&& f) {
    f(s);
    return s;
  };
  auto edited = [](std::int64_t at, std::string who) {
    // Captures copies, because the returned function runs after the parameters of this call are
    // gone.
    return [=](PostitState& s) { s.Edited = PostitEdited{at, who, true}; };
  };
  // Version 0 is refused with text or with an editor but accepted when merely shown. The time and
  // the name of the last editor are tried separately, so each is proved to be required once an
  // editor is present.
  Case cases[] = {
      {"note", with(note("Milk\nEggs", 3), edited(1700000000000, "anna")), true},
      {"version 0 with text", note("x", 0), false},
      {"version 0 shown", with(note("", 0), [](auto& s) { s.Shown = true; }), true},
      {"version 0 edited", with(note("", 0), edited(1, "anna")), false},
      {"stale without reply", with(note("x", 2), [](auto& s) { s.Stale = true; }), false},
      {"stale answer",
       with(note("x", 2),
            [](auto& s) {
              s.Stale = true;
              // The reply number is what makes the stale mark valid; the error text is optional.
              s.Reply = 4;
              s.Error = "changed meanwhile";
            }),
       true},
      {"error 257 bytes", with(note("x", 2), [](auto& s) { s.Error = std::string(257, 'e'); }),
       false},
      {"edited at 0", with(note("x", 2), edited(0, "anna")), false},
      {"edited by nobody", with(note("x", 2), edited(5, "")), false},
      {"who with line feed", with(note("x", 2), edited(5, "an\nna")), false},
      {"who 256 bytes", with(note("x", 2), edited(5, std::string(256, 'w'))), true},
      {"text with carriage return", note("a\rb", 2), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    expectRule(c.S, c.Ok ? "" : "proto: invalid post-it");
  }
}

TEST(PostitEditTest, Check) {
  struct Case {
    const char* Name;
    PostitEdit E;
    bool Ok;
  };
  auto with = [](PostitEdit e, auto&& f) {
    f(e);
    return e;
  };
  // Each operation is tried with fields that belong to another: a "set" with the shown flag, an
  // "append" with a base version, a "show" with text. "hide" is a "show" whose flag stays false. A
  // "set" may empty the note, but an "append" must add something other than white space.
  Case cases[] = {
      {"set empty", edit("set"), true},
      {"set on a version", with(edit("set", "new"), [](auto& e) { e.Base = 9; }), true},
      {"set shown", with(edit("set", "new"), [](auto& e) { e.Shown = true; }), false},
      {"set 4001 characters", edit("set", std::string(4001, 'a')), false},
      {"append", edit("append", "\nmore"), true},
      {"append spaces", edit("append", "   "), false},
      {"append white space", edit("append", "\t\n "), false},
      {"append on a version", with(edit("append", "x"), [](auto& e) { e.Base = 1; }), false},
      {"show", with(edit("show"), [](auto& e) { e.Shown = true; }), true},
      {"hide", edit("show"), true},
      {"show with text", edit("show", "x"), false},
      {"id 0", with(edit("set"), [](auto& e) { e.ID = 0; }), false},
      {"unknown", edit("clear"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    expectRule(c.E, c.Ok ? "" : "proto: invalid post-it edit");
  }
  // An edit that does not parse is reported like a state that does not.
  EXPECT_EQ(
      ErrorOf(DecodePayload(kinds::kPostitEdit, base::AsBytes(std::string_view("{\"id\":-1}")))),
      "proto: invalid post-it");
}

TEST(ScriptMessagesTest, WireForm) {
  PostitState s = note("a<b", 4);
  s.Edited = PostitEdited{1700000000000, "anna", true};
  s.Pinned = true;
  EXPECT_EQ(base::AsText(*s.EncodePayload()),
            R"({"text":"a\u003cb","version":4,"edited":{"at":1700000000000,"who":"anna",)"
            R"("remote":true},"pinned":true,"shown":false})");
  // An edit leaves out a false shown flag, so a request to hide the note is recognised by the
  // absence of that key.
  EXPECT_EQ(base::AsText(*edit("show").EncodePayload()), R"({"id":7,"op":"show"})");
  ScriptExec any = script();
  any.System = "";
  // The first 40 bytes are enough to see that an empty system is left out and the object starts
  // with the context.
  EXPECT_EQ(base::AsText(*any.EncodePayload()).substr(0, 40),
            R"({"context":"user","name":"cleanup.sh","b)");
}

TEST(ScriptMessagesTest, RoundTripAndCuts) {
  ExpectRoundTripAndCuts(script());
  PostitState s = note("Call Bob\n\tabout the printer", 12);
  s.Edited = PostitEdited{1700000000000, "bob@desk", false};
  s.Shown = s.Writable = true;
  s.Reply = 3;
  ExpectRoundTripAndCuts(s);
  // The state before a note exists must survive the trip too, with version 0 and no text.
  ExpectRoundTripAndCuts(note("", 0));
  PostitEdit set = edit("set", "grüße");
  set.Base = 12;
  ExpectRoundTripAndCuts(set);
  ExpectRoundTripAndCuts(edit("append", " and the scanner"));
}

}  // namespace
}  // namespace quarn::proto

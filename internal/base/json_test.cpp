/*
 * Pins down the exact text the JSON layer writes and what it accepts when reading. Inner, Sample
 * and Carrier list their members in kJsonFields, and Encode and Decode work from that list, while
 * NumberOrName brings its own ToJSON, FromJSON and JSONEmpty. Output is compared byte for byte, so
 * field order, escapes and omitted keys all count. The later tests go below the structs to Parse
 * and Dump, where repeated keys and very large objects are settled.
 */
#include "internal/base/json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quarn::base::json {
namespace {

struct Inner {
  std::string Name;
  static constexpr auto kJsonFields = std::make_tuple(Field("Name", &Inner::Name));
};

struct Sample {
  std::uint32_t ModeRequestID = 0;
  bool HQ = false;
  std::int8_t Small = 0;
  double Rate = 0;
  std::string Text;
  std::vector<std::string> Tags;
  std::optional<Inner> Child;
  bool Exact = false;
  std::string ExactReason;
  std::map<std::string, int> Counts;
  // The order here is the order of the keys in the output. The key is the string, not the member
  // name, so Text travels as "text". Only the last three fields carry kOmitEmpty; the others are
  // written even when empty.
  static constexpr auto kJsonFields =
      std::make_tuple(Field("ModeRequestID", &Sample::ModeRequestID), Field("HQ", &Sample::HQ),
                      Field("Small", &Sample::Small), Field("Rate", &Sample::Rate),
                      Field("text", &Sample::Text), Field("Tags", &Sample::Tags),
                      Field("Child", &Sample::Child), Field("Exact", &Sample::Exact, kOmitEmpty),
                      Field("ExactReason", &Sample::ExactReason, kOmitEmpty),
                      Field("Counts", &Sample::Counts, kOmitEmpty));
};

TEST(JsonTest, WritesDeclaredOrderCompactAndEscaped) {
  Sample s;
  s.ModeRequestID = 7;
  s.Text = "<a&b>\u2028\u2029";
  s.Rate = 2.5;
  // An empty vector and an unset optional both come out as null, but Exact, ExactReason and Counts
  // vanish because they are empty and marked kOmitEmpty.
  EXPECT_EQ(Encode(s), R"({"ModeRequestID":7,"HQ":false,"Small":0,"Rate":2.5,)"
                       R"("text":"\u003ca\u0026b\u003e\u2028\u2029","Tags":null,"Child":null})");
  s.Exact = true;
  s.ExactReason = "x";
  s.Tags = {"t"};
  s.Child = Inner{"n"};
  s.Rate = 3;
  EXPECT_EQ(
      Encode(s),
      R"({"ModeRequestID":7,"HQ":false,"Small":0,"Rate":3,"text":"\u003ca\u0026b\u003e\u2028\u2029",)"
      R"("Tags":["t"],"Child":{"Name":"n"},"Exact":true,"ExactReason":"x"})");
}

TEST(JsonTest, InvalidUtf8IsWrittenAsReplacement) {
  // The literal is split because a hex escape takes every hex digit after it: "\xffb" would be
  // read as one escape.
  Inner i{std::string("a\xff") + "b"};
  EXPECT_EQ(Encode(i),
            "{\"Name\":\"a\xEF\xBF\xBD"
            "b\"}");
}

TEST(JsonTest, IndentedOutputUsesTwoSpaces) {
  Inner i{"x"};
  EXPECT_EQ(Encode(i, 2), "{\n  \"Name\": \"x\"\n}");
}

TEST(JsonTest, ReadsKeysWithoutCaseLaterDuplicateWins) {
  auto s = Decode<Sample>(R"({"hq":true,"modeRequestId":3,"TEXT":"a","text":"b","Other":1})");
  // The streamed text is evaluated only when the check fails, so error() is not called on a
  // success.
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(s->HQ);
  EXPECT_EQ(s->ModeRequestID, 3u);
  EXPECT_EQ(s->Text, "b");
  // The last key in the text must win across spellings. If the repeated HQ kept its first place,
  // hq would be applied after it and leave false.
  auto dup = Decode<Sample>(R"({"HQ":false,"hq":false,"HQ":true})");
  ASSERT_TRUE(dup);
  EXPECT_TRUE(dup->HQ);
}

TEST(JsonTest, NullLeavesFieldAndUnknownKeysPerCall) {
  Sample s;
  s.Text = "keep";
  ASSERT_TRUE(FromValue(*Parse(R"({"text":null,"Child":{"Name":"c"}})"), s));
  EXPECT_EQ(s.Text, "keep");
  EXPECT_EQ(s.Child->Name, "c");
  auto refused = Decode<Sample>(R"({"HQ":true,"Bogus":1})", {.Unknown = Unknown::kRefuse});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("Bogus"), std::string::npos);
}

TEST(JsonTest, NumbersThatDoNotFitAreErrors) {
  // The integers lie just outside their types: 4294967296 is 2^32, one past uint32, and 128 and
  // -129 are one step past int8. The later entries have the wrong kind of value. The limits
  // themselves must pass, as checked after the loop.
  const char* bad[] = {
      R"({"ModeRequestID":-1})",
      R"({"ModeRequestID":4294967296})",
      R"({"Small":128})",
      R"({"Small":-129})",
      R"({"ModeRequestID":1.5})",
      R"({"HQ":1})",
      R"({"text":5})",
      R"({"Tags":"x"})",
      R"({"Child":[]})",
  };
  for (const char* b : bad) EXPECT_FALSE(Decode<Sample>(b)) << b;
  auto ok = Decode<Sample>(R"({"Small":-128,"ModeRequestID":4294967295,"Rate":1e3})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Small, -128);
  EXPECT_EQ(ok->Rate, 1000);
}

TEST(JsonTest, TrailingDataAndMalformedInput) {
  auto t = Decode<Sample>(R"({"HQ":true} {"HQ":false})");
  ASSERT_FALSE(t);
  EXPECT_TRUE(Is(t.error(), ErrTrailingData));
  EXPECT_TRUE(Decode<Sample>("{\"HQ\":true}  \n"));
  // The object is 11 bytes, so a length of 13 takes in the NUL and the x. Without the explicit
  // length the view would end at the NUL and the trailing data would go unseen.
  auto nul = Decode<Sample>(std::string_view("{\"HQ\":true}\0x", 13));
  ASSERT_FALSE(nul);
  EXPECT_TRUE(Is(nul.error(), ErrTrailingData));
  EXPECT_FALSE(Decode<Sample>(std::string_view("{\"HQ\":\0true}", 12)));
  EXPECT_TRUE(Decode<Sample>(R"({"HQ":true} junk)", {.RefuseTrailing = false}));
  EXPECT_FALSE(Decode<Sample>(R"({"HQ":)"));
  EXPECT_FALSE(Decode<Sample>(""));
  EXPECT_FALSE(Decode<Sample>("[1,2]"));
  std::string deep(5000, '[');
  EXPECT_FALSE(Parse(deep));
}

TEST(JsonTest, InvalidUtf8InInputReadsAsReplacement) {
  auto s = Decode<Inner>("{\"Name\":\"a\xff\"}");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Name, "a\xEF\xBF\xBD");
  // Lone surrogate escapes too; a proper pair and an escaped backslash stay.
  struct Case {
    const char* In;
    const char* Want;
  } cases[] = {
      {R"({"Name":"x\ud800y"})", "x\xEF\xBF\xBDy"},
      {R"({"Name":"\udc00"})", "\xEF\xBF\xBD"},
      {R"({"Name":"\ud800\ud800"})", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"({"Name":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
      {R"({"Name":"\\ud800"})", "\\ud800"},
      {R"({"Name":"\u00e9\n"})", "\xC3\xA9\n"},
  };
  for (const auto& c : cases) {
    auto r = Decode<Inner>(c.In);
    ASSERT_TRUE(r) << c.In << ": " << r.error().Message();
    EXPECT_EQ(r->Name, c.Want) << c.In;
  }
}

}  // namespace
}  // namespace quarn::base::json

namespace quarn::base::json {
namespace {

// Either a number or a name, as some peers send one key in two shapes.
struct NumberOrName {
  std::optional<std::int64_t> Number;
  std::string Name;
  static Value ToJSON(const NumberOrName& v) { return v.Number ? Value(*v.Number) : Value(v.Name); }
  static Status FromJSON(const Value& j, NumberOrName& v) {
    // A fraction or a boolean is not an integer here, so 1.5 and true fall through to the failure
    // below.
    if (j.is_number_integer()) {
      v.Number = j.get<std::int64_t>();
      return Ok();
    }
    if (!j.is_string()) return Fail("want a number or a name");
    v.Name = j.get<std::string>();
    return Ok();
  }
  // Consulted for fields marked kOmitEmpty. A Number of 0 is still set, so it is not empty.
  bool JSONEmpty() const { return !Number && Name.empty(); }
};

struct Carrier {
  Bytes Data;
  NumberOrName Ref;
  NumberOrName Opt;
  static constexpr auto kJsonFields =
      std::make_tuple(Field("data", &Carrier::Data), Field("ref", &Carrier::Ref),
                      Field("opt", &Carrier::Opt, kOmitEmpty));
};

TEST(JsonTest, BytesAsBase64AndTypesWithTheirOwnForm) {
  Carrier c{{'h', 'i', 0xff}, {std::nullopt, "x"}, {}};
  EXPECT_EQ(Encode(c), R"({"data":"aGn/","ref":"x"})");
  c.Data.clear();
  // Name still holds "x", but ToJSON prefers Number when both are set.
  c.Ref.Number = 7;
  EXPECT_EQ(Encode(c), R"({"data":null,"ref":7})");

  auto back = Decode<Carrier>(R"({"data":"aGn/","ref":12,"opt":"n"})");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Data, (Bytes{'h', 'i', 0xff}));
  EXPECT_EQ(back->Ref.Number, 12);
  EXPECT_EQ(back->Opt.Name, "n");
  // FromJSON would refuse a null, so this passes only because null is dealt with before it is
  // called.
  EXPECT_TRUE(Decode<Carrier>(R"({"data":null,"ref":null})"));
  EXPECT_FALSE(Decode<Carrier>(R"({"data":"not base64!"})"));
  EXPECT_FALSE(Decode<Carrier>(R"({"data":[1,2]})"));
  EXPECT_FALSE(Decode<Carrier>(R"({"ref":true})"));
}

}  // namespace
}  // namespace quarn::base::json

namespace quarn::base::json {
namespace {

// An object of `keys` distinct members "k0".."k<n>", then, when `repeat`,
// every key once more in the same order with the value negated: each repeat
// then names the member furthest from the end.
std::string manyKeys(int keys, bool repeat) {
  std::string s = "{";
  for (int pass = 0; pass < (repeat ? 2 : 1); ++pass) {
    for (int i = 0; i < keys; ++i) {
      // Anything beyond the opening brace means a member came before, in either pass. manyKeys(2,
      // true) gives {"k0":0,"k1":1,"k0":0,"k1":-1}.
      if (s.size() > 1) s += ',';
      s += fmt::format("\"k{}\":{}", i, pass == 0 ? i : -i);
    }
  }
  return s + "}";
}

// A parser that searches each object member by member takes half a minute on
// 140,000 keys without sanitizers; these sizes stay well inside the test
// timeout only when a key is found without walking the object.
TEST(JsonTest, ObjectsOfManyKeysParseWithoutQuadraticWork) {
  constexpr int kKeys = 140000;
  for (bool repeat : {false, true}) {
    std::string text = manyKeys(kKeys, repeat);
    ASSERT_GT(text.size(), 1400000u);
    auto v = Parse(text);
    ASSERT_TRUE(v) << v.error().Message();
    ASSERT_EQ(v->size(), static_cast<std::size_t>(kKeys));
    const auto& members = v->get_ref<const Value::object_t&>();
    // The order is the same with and without repeats: each repeated key moves to the end in turn,
    // so k0,k1 becomes k1,k0 and then k0,k1 again.
    EXPECT_EQ(members.front().first, "k0");
    EXPECT_EQ(members.back().first, "k" + std::to_string(kKeys - 1));
    EXPECT_EQ((*v)["k777"], repeat ? -777 : 777);
  }
  // The same object nested in arrays and objects at every level it may sit.
  std::string nested =
      "[{\"x\":" + manyKeys(kKeys / 2, true) + ",\"y\":[" + manyKeys(kKeys / 2, false) + "]}]";
  auto n = Parse(nested);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ((*n)[0]["x"].size(), static_cast<std::size_t>(kKeys / 2));
  EXPECT_EQ((*n)[0]["y"][0]["k5"], 5);
}

TEST(JsonTest, RepeatedKeyMovesToItsLastPlace) {
  struct Case {
    // Parse compares keys exactly, so "a" and "A" stay separate members; matching without case
    // belongs to reading into fields.
    const char* In;
    const char* Want;
  } cases[] = {
      {R"({"a":1,"b":2,"a":3})", R"({"b":2,"a":3})"},
      {R"({"a":{"x":1},"b":2,"a":[{"c":1,"c":2}]})", R"({"b":2,"a":[{"c":2}]})"},
      {R"({"a":1,"A":2,"a":3,"b":4})", R"({"A":2,"a":3,"b":4})"},
      {R"({"a":1,"a":2,"a":3})", R"({"a":3})"},
      {R"({})", R"({})"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.In);
    ASSERT_TRUE(v) << c.In;
    EXPECT_EQ(Dump(*v), c.Want) << c.In;
  }
}

}  // namespace
}  // namespace quarn::base::json

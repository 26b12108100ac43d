/*
 * Checks how a computer profile travels in its two schemas: what each one carries, what is
 * refused, and with which error text. One filled-in profile, full(), feeds the encoding tests,
 * which change a single field where they need a bad one. The decoding tests join a schema byte and
 * raw JSON by hand, so they can send payloads that the encoder would not produce.
 */
#include "internal/proto/system_profile.h"

#include <gtest/gtest.h>

#include "internal/proto/proto_test_util.h"

namespace quarn::proto {
namespace {

using testing::DecodePayload;
using testing::ErrorOf;

// Checks nothing itself, so it can pair a schema with JSON that does not belong to it.
base::Bytes payload(std::uint8_t schema, std::string_view json) {
  base::Bytes b{schema};
  b.insert(b.end(), json.begin(), json.end());
  return b;
}

// Fills members of both schemas, so that leaving out the schema-2 ones makes a difference. The
// second disk sets neither Free nor Media, which covers members left at their defaults beside a
// disk that has them.
profile::Profile full() {
  profile::Profile p;
  p.OS = "Windows 11 Pro";
  p.OSVersion = "Windows 11 Pro 23H2";
  p.OSBuild = "22631.3007";
  p.LastBoot = 1700000000;
  p.AgentVersion = "4.2.0";
  p.Manufacturer = "LENOVO";
  p.Model = "ThinkPad T14";
  p.CPU = "AMD Ryzen 7 PRO 7840U w/ Radeon 780M Graphics";
  p.Cores = 8;
  // 32 * 2^30, which does not fit in 32 bits.
  p.RAM = 34359738368;
  p.Disks = {{.Mount = "C:\\", .Size = 1000, .Free = 0, .Media = "SSD"},
             {.Mount = "D:\\", .Size = 5000}};
  p.Networks = {{.IPs = {"192.168.1.20", "fe80::1%eth0"},
                 .MAC = "00:11:22:33:44:55",
                 .Name = "Wi-Fi",
                 .Speed = 866000000,
                 .Gateways = {"192.168.1.1"},
                 .WiFi = "home <5G>"}};
  p.User = "anna";
  p.GPUs = {{.Name = "AMD Radeon 780M", .Driver = "31.0"}};
  p.Displays = {{.Width = 2880, .Height = 1800, .Scale = 200, .Refresh = 120, .Primary = true}};
  p.Power = profile::Power{.Percent = 80, .OnAC = true};
  return p;
}

// Takes any schema number, also ones that EncodePayload refuses, such as 3.
SystemProfile message(profile::Profile p, std::uint8_t schema) {
  SystemProfile m;
  m.Profile = std::move(p);
  m.Schema = schema;
  return m;
}

TEST(SystemProfileTest, RoundTripBothSchemas) {
  for (std::uint8_t schema : {1, 2}) {
    SCOPED_TRACE(int(schema));
    auto back = testing::RoundTrip(message(full(), schema));
    EXPECT_EQ(back.Schema, schema);
    // Schema 1 loses members on the way, so the result is compared with the reduced profile and
    // not with the one that was sent.
    EXPECT_EQ(back.Profile, schema == 1 ? full().Schema1() : full());
    testing::ExpectCutsFail(message(full(), schema));
  }
  // Schema 0 is sent as schema 1.
  EXPECT_EQ(testing::RoundTrip(message(full(), 0)).Schema, 1);
}

TEST(SystemProfileTest, SchemaOneCarriesNoNewMembers) {
  auto p = message(full(), 1).EncodePayload();
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_EQ((*p)[0], 1);
  std::string_view json = base::AsText(*p).substr(1);
  // The search covers the whole text, so it also finds keys inside disks and networks, such as
  // "media" and "wifi". With the quotes, a key is not mistaken for part of a longer word.
  for (const char* key : {"\"gpus\"", "\"displays\"", "\"power\"", "\"media\"", "\"name\"",
                          "\"speed\"", "\"gateways\"", "\"wifi\""}) {
    EXPECT_EQ(json.find(key), std::string_view::npos) << key;
  }
  // Shows that the networks are still sent and only their newer members are gone; without this, an
  // empty object would pass the loop above.
  EXPECT_NE(json.find("\"mac\""), std::string_view::npos);
}

TEST(SystemProfileTest, DecodeRefusals) {
  const std::string gpus = R"({"os":"Linux","gpus":[{"name":"Mesa"}]})";
  // The same JSON is accepted as schema 2, so its refusal as schema 1 below can only come from the
  // schema byte.
  EXPECT_TRUE(DecodePayload(kinds::kSystemProfile, payload(2, gpus)));

  // The cases follow the decoder's order: size, UTF-8 and schema byte first, then the JSON, then
  // the values in the profile. A payload with two faults reports the one met first.
  struct Case {
    const char* Name;
    base::Bytes Payload;
    std::string Want;
  } cases[] = {
      {"schema-1 JSON with gpus", payload(1, gpus), "json: unknown field \"gpus\""},
      {"two bytes", payload(2, "{"), "proto: invalid system profile schema"},
      {"schema 3", payload(3, "{}"), "proto: invalid system profile schema"},
      {"schema 0", payload(0, "{}"), "proto: invalid system profile schema"},
      {"not UTF-8", payload(2, "{\"os\":\"\xff\"}"), "proto: invalid system profile schema"},
      {"second value", payload(2, R"({"os":"Linux"} {"os":"Mac"})"),
       "proto: trailing system profile data"},
      {"unknown key", payload(2, R"({"os":"Linux","colour":"red"})"),
       "json: unknown field \"colour\""},
      // The value is read before what follows it is looked at.
      {"unknown key, then a second value", payload(2, R"({"colour":"red"} {})"),
       "json: unknown field \"colour\""},
      {"schema-1 JSON with gpus, then junk", payload(1, gpus + "x"),
       "json: unknown field \"gpus\""},
      {"invalid profile", payload(2, R"({"last_boot":-1})"), "invalid profile bounds"},
      {"invalid disk", payload(1, R"({"disks":[{"mount":"/","size":5,"free":10}]})"),
       "invalid profile disk"},
  };
  for (const auto& c : cases) {
    auto r = DecodePayload(kinds::kSystemProfile, c.Payload);
    // Stops the test here, because error() is only meaningful on a result that failed.
    ASSERT_FALSE(r) << c.Name;
    EXPECT_EQ(r.error().Message(), c.Want) << c.Name;
  }

  // Keys in any letter case, white space after the value.
  auto m = DecodePayload(kinds::kSystemProfile, payload(1, "{\"OS\":\"Linux\"} \n"));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(MessageAs<SystemProfile>(*m)->Profile.OS, "Linux");
}

TEST(SystemProfileTest, EncodeRefusals) {
  EXPECT_EQ(ErrorOf(message(full(), 3).EncodePayload()), "proto: invalid system profile schema");
  profile::Profile p = full();
  // The same bound is tested on decoding with "last_boot" set to -1, so neither side lets the
  // value through.
  p.LastBoot = -1;
  EXPECT_EQ(ErrorOf(message(p, 2).EncodePayload()), "invalid profile bounds");
  // Only what is sent is checked: schema 1 leaves the bad display out.
  p = full();
  // Displays belong to schema 2 only, so this one bad width fails the first encoding below and
  // does not matter to the second.
  p.Displays[0].Width = 0;
  EXPECT_EQ(ErrorOf(message(p, 2).EncodePayload()), "invalid profile display");
  EXPECT_TRUE(message(p, 1).EncodePayload());
}

}  // namespace
}  // namespace quarn::proto

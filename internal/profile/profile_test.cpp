#include "internal/profile/profile.h"

#include <gtest/gtest.h>

#include <functional>

namespace quarn::profile {
namespace {

Profile full() {
  Profile p;
  p.OS = "Windows 11 Pro";
  p.OSVersion = "10.0.22631";
  p.OSBuild = "22631";
  p.LastBoot = 1700000000;
  p.Manufacturer = "LENOVO";
  p.Model = "Lenovo ThinkPad X1";
  p.CPU = "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz";
  p.Cores = 8;
  p.RAM = 16ull << 30;
  p.Disks = {{.Mount = "C:\\", .Size = 500, .Free = 100, .Media = "SSD"}};
  p.Networks = {{.IPs = {"192.168.1.5", "fe80::1%eth0"},
                 .MAC = "00:11:22:33:44:55",
                 .Name = "eth0",
                 .Speed = 1000000000,
                 .Gateways = {"192.168.1.1"},
                 .WiFi = "home"}};
  p.User = "ann";
  p.GPUs = {{.Name = "Intel UHD", .Driver = "31.0"}};
  p.Displays = {{.Width = 1920, .Height = 1080, .Scale = 125, .Refresh = 60, .Primary = true}};
  p.Power = profile::Power{.Percent = 80, .OnAC = true};
  return p;
}

TEST(ProfileValidate, FullProfileIsValid) { EXPECT_TRUE(full().Validate()); }

TEST(ProfileValidate, BrokenBounds) {
  struct Case {
    const char* Name;
    std::function<void(Profile&)> Change;
    const char* Want;  // nullptr: valid
  };
  const std::string runes256 = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += "\u00e9";  // two bytes, one character
    return s;
  }();
  const Case cases[] = {
      {"negative boot", [](Profile& p) { p.LastBoot = -1; }, "invalid profile bounds"},
      {"boot after year 9999", [](Profile& p) { p.LastBoot = kMaxLastBoot + 1; },
       "invalid profile bounds"},
      {"too many cores", [](Profile& p) { p.Cores = kMaxCores + 1; }, "invalid profile bounds"},
      {"33 disks", [](Profile& p) { p.Disks.resize(33, Disk{.Mount = "/"}); },
       "invalid profile bounds"},
      {"battery over 100", [](Profile& p) { p.Power->Percent = 101; }, "invalid profile power"},
      {"unnamed GPU", [](Profile& p) { p.GPUs[0].Name.clear(); }, "invalid profile GPU"},
      {"zero width", [](Profile& p) { p.Displays[0].Width = 0; }, "invalid profile display"},
      {"height 65536", [](Profile& p) { p.Displays[0].Height = 65536; }, "invalid profile display"},
      {"scale 1001", [](Profile& p) { p.Displays[0].Scale = 1001; }, "invalid profile display"},
      {"free 0 of size 0", [](Profile& p) { p.Disks[0] = {.Mount = "/", .Size = 0, .Free = 0}; },
       nullptr},
      {"free above size", [](Profile& p) { p.Disks[0] = {.Mount = "/", .Size = 5, .Free = 10}; },
       "invalid profile disk"},
      {"lower-case media", [](Profile& p) { p.Disks[0].Media = "ssd"; }, "invalid profile disk"},
      {"empty mount", [](Profile& p) { p.Disks[0].Mount.clear(); }, "invalid profile disk"},
      {"nine gateways, one invalid",
       [](Profile& p) {
         p.Networks[0].Gateways.assign(8, "10.0.0.1");
         p.Networks[0].Gateways.push_back("nonsense");
       },
       "too many profile gateways"},
      {"gateway with zone", [](Profile& p) { p.Networks[0].Gateways = {"fe80::1%3"}; }, nullptr},
      {"bad gateway", [](Profile& p) { p.Networks[0].Gateways = {"10.0.0"}; },
       "invalid profile gateway"},
      {"65 addresses", [](Profile& p) { p.Networks[0].IPs.assign(65, "10.0.0.1"); },
       "too many profile addresses"},
      {"dotted MAC", [](Profile& p) { p.Networks[0].MAC = "0011.2233.4455"; }, nullptr},
      {"hyphen MAC", [](Profile& p) { p.Networks[0].MAC = "00-11-22-33-44-55"; }, nullptr},
      {"mixed MAC separators", [](Profile& p) { p.Networks[0].MAC = "00:11-22:33:44:55"; },
       "invalid profile MAC"},
      {"short MAC", [](Profile& p) { p.Networks[0].MAC = "00:11:22:33:44"; },
       "invalid profile MAC"},
      {"IPv4 part above 255", [](Profile& p) { p.Networks[0].IPs = {"10.0.0.256"}; },
       "invalid profile IP"},
      {"IP with NUL", [](Profile& p) { p.Networks[0].IPs = {std::string("10.0.0.1\0x", 10)}; },
       "invalid profile IP"},
      {"257 characters", [](Profile& p) { p.User = std::string(257, 'a'); },
       "invalid profile text"},
      {"256 two-byte characters", [&](Profile& p) { p.User = runes256; }, nullptr},
      {"tab", [](Profile& p) { p.Model = "a\tb"; }, "invalid profile text"},
      {"C1 control", [](Profile& p) { p.OS = "a\u0085"; }, "invalid profile text"},
      {"invalid UTF-8", [](Profile& p) { p.GPUs[0].Driver = "\xff"; }, "invalid profile text"},
      {"over 65535 bytes of JSON",
       [](Profile& p) {
         p.Networks.assign(64, Network{.IPs = std::vector<std::string>(64, "255.255.255.255")});
       },
       "profile too large"},
  };
  for (const Case& c : cases) {
    Profile p = full();
    c.Change(p);
    base::Status st = p.Validate();
    if (c.Want == nullptr) {
      EXPECT_TRUE(st) << c.Name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.Name;
      EXPECT_EQ(st.error().Message(), c.Want) << c.Name;
    }
  }
}

TEST(ProfileJSON, Schema1DropsNewerMembersAndLeavesOriginal) {
  Profile p = full();
  Profile old = p.Schema1();
  std::string text = Encode(old);
  for (const char* key :
       {"gpus", "displays", "power", "media", "\"name\"", "speed", "gateways", "wifi"}) {
    EXPECT_EQ(text.find(key), std::string::npos) << key << " in " << text;
  }
  EXPECT_EQ(p, full());  // the caller's record is unchanged
  auto back = Decode(text, Schema::k1);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, old);
}

TEST(ProfileJSON, RoundTripAndStrictKeys) {
  Profile p = full();
  auto back = Decode(Encode(p));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, p);

  // Free present as 0 is written; absent is left out.
  Profile d;
  d.Disks = {{.Mount = "/", .Free = 0}, {.Mount = "/b"}};
  EXPECT_EQ(Encode(d), R"({"disks":[{"mount":"/","free":0},{"mount":"/b"}]})");

  const std::string with_gpu = R"({"os":"x","gpus":[{"name":"g"}]})";
  auto strict1 = Decode(with_gpu, Schema::k1);
  ASSERT_FALSE(strict1);
  EXPECT_NE(strict1.error().Message().find("gpus"), std::string::npos);
  EXPECT_TRUE(Decode(with_gpu, Schema::k2));
  EXPECT_FALSE(Decode(R"({"OS":"x","extra":1})"));
  EXPECT_TRUE(Decode(R"({"OS":"x","extra":1})", Schema::k2, json::Unknown::kIgnore));

  auto trailing = Decode(R"({"os":"x"} {"os":"y"})");
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(base::Is(trailing.error(), json::ErrTrailingData));
  EXPECT_FALSE(Decode(R"({"power":{"percent":300}})"));  // does not fit uint8
}

TEST(ProfileLabels, Units) {
  const std::pair<std::uint64_t, const char*> bytes[] = {
      {0, "0 B"},
      {512, "512 B"},
      {1536, "1.5 KiB"},
      {1048575, "1024 KiB"},
      {1073741824, "1 GiB"},
      {~0ull, "16384 PiB"},
  };
  for (auto [n, want] : bytes) EXPECT_EQ(Bytes(n), want) << n;
  EXPECT_EQ(Speed(1000000000), "1 Gbit/s");
  EXPECT_EQ(Speed(999), "999 bit/s");
  EXPECT_EQ(Speed(2500000000000000ull), "2500 Tbit/s");
}

TEST(ProfileLabels, ModelLabel) {
  struct Case {
    const char* Maker;
    const char* Model;
    const char* Want;
  };
  const Case cases[] = {
      {"LENOVO", "Lenovo ThinkPad X1", "Lenovo ThinkPad X1"},
      {"TO BE FILLED BY O.E.M.", "Desk 5", "Desk 5"},
      {"  System Manufacturer ", "System Product Name", ""},
      {"Dell Inc.", "OptiPlex 7090", "Dell Inc. \u00b7 OptiPlex 7090"},
      {"ASUSTeK,", "asustek Zen", "asustek Zen"},
      {"A", "Abc", "A \u00b7 Abc"},  // a one-letter maker is kept
  };
  for (const Case& c : cases) {
    Profile p;
    p.Manufacturer = c.Maker;
    p.Model = c.Model;
    EXPECT_EQ(p.ModelLabel(), c.Want) << c.Maker << " / " << c.Model;
  }
}

TEST(ProfileLabels, SystemAndProcessor) {
  Profile p;
  p.OS = "Ubuntu";
  p.OSVersion = "Ubuntu 24.04";
  EXPECT_EQ(p.OSName(), "Ubuntu 24.04");
  p.OSVersion = "24.04";
  p.OSBuild = "6.8";
  EXPECT_EQ(p.OSLabel(), "Ubuntu \u00b7 24.04 \u00b7 build 6.8");
  EXPECT_EQ(Profile{}.OSLabel(), "");

  p.CPU = "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz";
  EXPECT_EQ(p.ShortCPU(), "i7-8700 CPU");
  EXPECT_EQ(p.CPULabel(), p.CPU);
  p.Cores = 6;
  EXPECT_EQ(p.CPULabel(), p.CPU + " \u00b7 6 cores");
  p.CPU = "AMD Ryzen 7 5800U with Radeon Graphics";
  EXPECT_EQ(p.ShortCPU(), "Ryzen 7 5800U");
  p.CPU = "13th Gen Intel(R) Core(TM) i7-1355U";
  EXPECT_EQ(p.ShortCPU(), "i7-1355U");
}

TEST(ProfileLabels, SummaryDiskAndFree) {
  Profile p;
  EXPECT_FALSE(p.SummaryDisk());
  EXPECT_EQ(p.FreeLabel(), "");
  p.Disks = {{.Mount = "D:\\", .Free = 1}, {.Mount = "c:\\", .Size = 4096, .Free = 1536}};
  ASSERT_TRUE(p.SummaryDisk());
  EXPECT_EQ(p.SummaryDisk()->Mount, "c:\\");
  EXPECT_EQ(p.FreeLabel(), "1.5 KiB");
  p.Disks = {{.Mount = "/data", .Free = 5}, {.Mount = "/boot"}};
  EXPECT_EQ(p.SummaryDisk()->Mount, "/data");
  p.Disks[0].Free.reset();
  EXPECT_FALSE(p.DiskFree());  // known only when the summary disk reports it
}

}  // namespace
}  // namespace quarn::profile

// The texts the Computers page shows and searches for a computer: a golden
// table over one full profile, a listing without one, and the shared
// wordings. Dates are local time: the fixture sets TZ to CET.
#include "client/cmd/quarn-remote-client/computer_profile_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace quarn::remote_client {
namespace {

using namespace std::chrono_literals;

// 15 Jan 2026 13:05:09 UTC, 14:05:09 in CET.
constexpr std::int64_t kTextBoot = 1768482309;
// A day, 30 minutes and 20 seconds later.
const computers::Time kTextReceived =
    computers::Time(std::chrono::seconds(kTextBoot + 86400 + 1800 + 20));

// Sets each kind of field at least once and adds a second disk, adapter and display with little or
// nothing in them, so one profile covers both the present and the absent branches.
profile::Profile textProfile() {
  profile::Profile p;
  p.OS = "Windows";
  p.OSVersion = "Windows 11 Pro";
  p.OSBuild = "22631";
  p.LastBoot = kTextBoot;
  p.AgentVersion = "0.70.1 · windows";
  p.Manufacturer = "Dell Inc.";
  p.Model = "Latitude 7440";
  p.CPU = "13th Gen Intel(R) Core(TM) i7-1365U";
  p.Cores = 10;
  p.RAM = 16ull << 30;
  // 512110190592 bytes divided by 2^30 is about 476.94, hence the "476.9 GiB" in the expected
  // texts.
  p.Disks = {{.Mount = "C:\\", .Size = 512110190592, .Free = 100ull << 30, .Media = "SSD"},
             {.Mount = "D:\\"}};  // nothing reported: no field
  p.Networks = {{.IPs = {"192.168.1.20", "fe80::1%3"},
                 .MAC = "aa:bb:cc:dd:ee:ff",
                 .Name = "Ethernet",
                 .Speed = 1000000000,
                 .Gateways = {"192.168.1.1"}},
                {}};  // nothing set: no field
  p.User = "anna";
  p.GPUs = {{.Name = "Intel Iris Xe", .Driver = "31.0"}};
  // Two displays make the labels numbered. The second has no scale, refresh or primary mark, so
  // its label is the size alone.
  p.Displays = {{.Width = 1920, .Height = 1080, .Scale = 150, .Refresh = 60, .Primary = true},
                {.Width = 2560, .Height = 1440}};
  p.Power = profile::Power{.Percent = 80, .OnAC = true};
  return p;
}

computers::ProfileRecord textRecord() {
  // The code under test only asks whether Key is empty; a set one makes the record count as a
  // profile.
  return computers::ProfileRecord{textProfile(), kTextReceived, "key:" + std::string(64, 'a')};
}

// User name and version differ from those in textProfile ("listed-user" against "anna", "0.70.0"
// against "0.70.1"), so an expected text shows which source it came from.
discovery::Service textLan() {
  discovery::Service s;
  s.Name = "desk._quarnremote._tcp.local.";
  s.Hostname = "desk";
  s.Username = "listed-user";
  s.Version = "0.70.0";
  s.QuarnID = "abc-def";
  s.IPs = {"192.168.1.20", "fe80::1%3"};
  s.IPv4 = "192.168.1.20";
  s.IPv6 = "fe80::1%3";
  s.Port = 4771;
  // Must equal the viewer's own protocol version for the status to read "LAN"; the status test
  // uses 47 and 49 as its neighbours.
  s.Protocol = 48;
  return s;
}

// Fixes the time zone for each test, because the expected dates are local times, and puts the
// former setting back afterwards.
class ProfileTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because a later setenv may invalidate the pointer from getenv.
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    setenv("TZ", "CET", 1);
    // localtime_r is not required to read TZ again by itself, so the change has to be announced.
    tzset();
  }
  void TearDown() override {
    // An unset TZ is not the same as an empty one, so the optional decides whether to restore the
    // value or remove the variable.
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_tz_;
};

TEST_F(ProfileTextTest, SharedWordings) {
  const std::chrono::sys_seconds boot{std::chrono::seconds(kTextBoot)};
  EXPECT_EQ(LongDate(boot, " ", DayTime::kMinutes), "15 Jan 2026 14:05");
  EXPECT_EQ(LongDate(boot, " ", DayTime::kSecondsAndZone), "15 Jan 2026 14:05:09 CET");
  // With kNone the separator must not appear, not even at the end.
  EXPECT_EQ(LongDate(boot, "\n", DayTime::kNone), "15 Jan 2026");
  EXPECT_EQ(ShortDate(boot), "15 Jan");
  EXPECT_EQ(MonthName(1), "Jan");
  EXPECT_EQ(MonthName(11), "Nov");
  // Month 0 is out of range and falls into the default branch with December.
  EXPECT_EQ(MonthName(0), "Dec");
  EXPECT_EQ(MonthName(12), "Dec");

  // Uptime rounds down to whole minutes: 59 seconds are 0 minutes, and 2 h 5 min 59 s are 125
  // minutes. From one day on, minutes are not shown.
  EXPECT_EQ(ProfileUptime(59s), "0 min");
  EXPECT_EQ(ProfileUptime(1h), "1 h 0 min");
  EXPECT_EQ(ProfileUptime(24h + 30min), "1 d 0 h");
  EXPECT_EQ(ProfileUptime(2h + 5min + 59s), "2 h 5 min");

  EXPECT_EQ(JoinParts({"", "a", "", "b"}), "a · b");
  EXPECT_EQ(JoinParts({"", ""}), "");
  EXPECT_EQ(ExactBytes(1536), "1.5 KiB (1536 bytes)");
  EXPECT_EQ(DisplayLabel(1920, 1080, 150, 60, true), "1920 × 1080 · 150% · 60 Hz · primary");
  EXPECT_EQ(DisplayLabel(800, 600, 0, 0, false), "800 × 600");
  profile::Profile p;
  p.CPU = "Ryzen";
  p.Cores = 1;
  EXPECT_EQ(ProfileCPULabel(p), "Ryzen · 1 core");
  p.Cores = 0;
  EXPECT_EQ(ProfileCPULabel(p), "Ryzen");
  EXPECT_EQ(NetworkLabel({.Name = "wlan0", .Speed = 0, .WiFi = "Home"}), "wlan0 · Wi-Fi Home");
  // An adapter with nothing set must give an empty text, since that is how ProfileFields leaves it
  // out.
  EXPECT_EQ(NetworkLabel({}), "");
}

TEST_F(ProfileTextTest, ShortVersionAndAgentRelease) {
  // Covers each step of the cut: the platform text, the leading "v", the commit count with hash,
  // the dirty and modified marks, and surrounding spaces. A pre-release name such as "-beta" has
  // to survive.
  const std::pair<std::string, std::string> cases[] = {
      {"v0.70.1-3-g1a2b3c4-dirty · linux", "0.70.1"},
      {"v1.2.3+modified", "1.2.3"},
      {"1.2.3-12-gabcdef0", "1.2.3"},
      {"-dirty", "-dirty"},  // only a suffix: unchanged
      {"v0.70.1", "0.70.1"},
      {" 0.70.1-beta ", "0.70.1-beta"},
      {"1.2.3-1-gABCD", "1.2.3-1-gABCD"},  // upper-case hex is no build suffix
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ShortVersion(in), want) << in;

  discovery::Service s;
  computers::ProfileRecord r;
  r.Profile.AgentVersion = "0.70.1 · windows";
  EXPECT_EQ(AgentRelease(s, r), "0.70.1");
  // Once the listing carries a version, the profile's is no longer used, even though it is newer
  // here.
  s.Version = "0.69.0";
  EXPECT_EQ(AgentRelease(s, r), "0.69.0");
}

TEST_F(ProfileTextTest, TheFieldsOfAFullProfile) {
  const computers::ProfileRecord r = textRecord();
  // The received time is 88220 seconds after the boot, so 14:05:09 becomes 14:35:29 on the next
  // day, and the uptime reads "1 d 0 h". Disk D and the second adapter reported nothing and must
  // leave no line.
  EXPECT_EQ(ProfileText("desk", r),
            "Computer: desk\n"
            "As of: 16 Jan 2026 14:35:29 CET\n"
            "\n"
            "OS: Windows 11 Pro · build 22631\n"
            "Last boot: 15 Jan 2026 14:05:09 CET · up 1 d 0 h\n"
            "Agent version: 0.70.1 · windows\n"
            "Manufacturer: Dell Inc.\n"
            "Model: Latitude 7440\n"
            "CPU: 13th Gen Intel(R) Core(TM) i7-1365U · 10 cores\n"
            "RAM: 16 GiB (17179869184 bytes)\n"
            "Graphics: Intel Iris Xe · driver 31.0\n"
            "Display 1: 1920 × 1080 · 150% · 60 Hz · primary\n"
            "Display 2: 2560 × 1440\n"
            "Battery: 80% · on mains\n"
            "Disk C:\\: SSD · 476.9 GiB (512110190592 bytes) total · 100 GiB (107374182400 "
            "bytes) free\n"
            "Network: Ethernet · 1 Gbit/s\n"
            "  192.168.1.20\n"
            "  fe80::1%3\n"
            "  Gateway: 192.168.1.1\n"
            "  MAC: aa:bb:cc:dd:ee:ff\n"
            "Logged-in user: anna\n");

  // Counting the flags shows that the empty disk and adapter were dropped and that no other field
  // carries either mark.
  const auto fields = ProfileFields(kTextReceived, r.Profile);
  int disks = 0;
  int networks = 0;
  for (const auto& f : fields) {
    disks += f.Disk ? 1 : 0;
    networks += f.Network ? 1 : 0;
  }
  EXPECT_EQ(disks, 1);
  EXPECT_EQ(networks, 1);

  // One display is "Display"; a battery off mains; a received time not later
  // than the boot shows the boot time alone, as does a missing one.
  profile::Profile one = r.Profile;
  one.Displays.resize(1);
  one.Power->OnAC = false;
  const std::string boot = "15 Jan 2026 14:05:09 CET";
  // The boot second itself, the missing time and a minute before the boot; none of them lies after
  // the boot, so no uptime may appear.
  for (computers::Time received :
       {computers::Time(std::chrono::seconds(kTextBoot)), computers::Time{},
        computers::Time(std::chrono::seconds(kTextBoot - 60))}) {
    // Records that a field labelled plain "Display" was seen, as the loop alone would not notice
    // if it were missing.
    bool display = false;
    for (const auto& f : ProfileFields(received, one)) {
      if (f.Label == "Last boot") {
        EXPECT_EQ(f.Value, boot);
      }
      if (f.Label == "Display") display = true;
      if (f.Label == "Battery") {
        EXPECT_EQ(f.Value, "80% · on battery");
      }
    }
    EXPECT_TRUE(display);
  }

  // The latest boot time a profile may carry is compared in seconds: no
  // overflow, and no uptime before it.
  profile::Profile far = r.Profile;
  far.LastBoot = profile::kMaxLastBoot;
  std::string far_boot;
  for (const auto& f : ProfileFields(kTextReceived, far)) {
    if (f.Label == "Last boot") far_boot = f.Value;
  }
  // The limit is the last second of the year 9999 in UTC; CET is an hour ahead, which moves the
  // local date into the year 10000.
  EXPECT_EQ(far_boot, "1 Jan 10000 00:59:59 CET");

  // The details join everything with separators and end with the received time in minutes, without
  // seconds or zone.
  const std::string details = ProfileDetails(kTextReceived, r.Profile);
  EXPECT_TRUE(details.starts_with("OS: Windows 11 Pro · build 22631 · Last boot: ")) << details;
  EXPECT_TRUE(details.ends_with("Logged-in user: anna · As of 16 Jan 2026 14:35")) << details;
  // The short CPU name and the date without a year keep the card lines brief compared with the
  // full fields above.
  EXPECT_EQ(ProfileCardLines(kTextReceived, r.Profile),
            (std::array<std::string, 2>{"Windows 11 Pro · Dell Inc. · Latitude 7440",
                                        "i7-1365U · 16 GiB · 100 GiB free · as of 16 Jan"}));
}

TEST_F(ProfileTextTest, ACellPerColumnWithAProfile) {
  const computers::ProfileRecord r = textRecord();
  discovery::Service s = textLan();
  s.Description = "Front desk";
  const PresentedComputer c = PresentComputer(s, r, "my note", "0.70.1");
  // User, addresses and agent come from the profile although the listing has its own. The line
  // feeds mark the columns with a two-line form.
  EXPECT_EQ(c.Cells,
            (std::array<std::string, 12>{
                "desk\nFront desk", "anna", "Windows 11 Pro\n22631", "Latitude 7440\nDell Inc.",
                "i7-1365U\n10 cores", "16 GiB", "100 GiB\n/ 476.9 GiB", "192.168.1.20, fe80::1%3",
                "abc-def", "0.70.1 · windows", "LAN", "16 Jan 2026\n14:35"}));
  // The cell shows only the description, while the full text holds the note as well, so both can
  // be found by searching.
  EXPECT_EQ(c.Full[0], "desk · Front desk · my note");
  EXPECT_EQ(c.Full[6],
            "Disk C:\\: SSD · 476.9 GiB (512110190592 bytes) total · 100 GiB (107374182400 bytes) "
            "free");
  EXPECT_EQ(c.Full[7],
            "Ethernet · 1 Gbit/s\n192.168.1.20\nfe80::1%3\nGateway: 192.168.1.1\nMAC: "
            "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(c.Full[11], "As of 16 Jan 2026 14:35");
  // The full text keeps the one-line form, which shows it was copied before the cell was split
  // into two lines.
  EXPECT_EQ(c.Full[2], "Windows 11 Pro · build 22631");
  EXPECT_TRUE(c.HasProfile);
  EXPECT_TRUE(c.HasDiskFree);
  EXPECT_EQ(c.RAM, 16ull << 30);
  EXPECT_EQ(c.DiskFree, 100ull << 30);
  // The sort key is in nanoseconds, hence the factor of 10^9 on the seconds.
  EXPECT_EQ(c.Received, (kTextBoot + 86400 + 1800 + 20) * 1000000000LL);
  EXPECT_EQ(c.Details, ProfileDetails(kTextReceived, r.Profile));
  // The search text: cells, full texts, card lines, details, details text,
  // then the listing's facts and the status.
  EXPECT_TRUE(c.Search.starts_with("desk\nFront desk anna Windows 11 Pro\n22631 ")) << c.Search;
  EXPECT_NE(c.Search.find(ProfileText("desk", r)), std::string::npos);
  // The listing's user and version are still found here although the profile replaced them in the
  // cells. The double space before "LAN" is the empty group, which joinWith keeps.
  EXPECT_TRUE(c.Search.ends_with(
      " desk._quarnremote._tcp.local. listed-user Front desk Private note: my note Quarn ID "
      "abc-def v0.70.0 192.168.1.20:4771 [fe80::1%3]:4771  LAN"))
      << c.Search;

  // The name part drops the description line, and the disk part is split at the cell's line feed.
  const auto parts = SummaryParts(c, r);
  EXPECT_EQ(parts[0], (std::pair<std::string, std::string>{"desk", "abc-def · LAN"}));
  EXPECT_EQ(parts[1].first, "Windows 11 Pro");
  EXPECT_EQ(parts[2], (std::pair<std::string, std::string>{"i7-1365U", "16 GiB · 10 cores"}));
  EXPECT_EQ(parts[3], (std::pair<std::string, std::string>{"100 GiB", "/ 476.9 GiB"}));
  EXPECT_EQ(parts[4], (std::pair<std::string, std::string>{"anna", "192.168.1.20, fe80::1%3"}));
  EXPECT_EQ(parts[5], (std::pair<std::string, std::string>{"0.70.1", "16 Jan 14:35"}));
  EXPECT_EQ(parts[6], (std::pair<std::string, std::string>{}));
  // The card takes the listing's 0.70.0, whereas the summary above shows the profile's 0.70.1.
  EXPECT_EQ(CardMeta(s, r), "Quarn ID abc-def · 192.168.1.20 · v0.70.0");

  // With a profile the details text prints no listing facts.
  const std::string text = ComputerDetailsText("my note", s, r);
  EXPECT_TRUE(text.starts_with("Computer: desk\nAs of: 16 Jan 2026 14:35:29 CET\n\n")) << text;
  // Each of these is set in the listing or the note, so finding one would mean that listing facts
  // leaked into the profile text.
  for (const char* fact : {"Quarn ID", "abc-def", "Private note", "my note", "Address"}) {
    EXPECT_EQ(text.find(fact), std::string::npos) << fact;
  }

  // Empty profile values blank the listing's; a Linux OS without a build;
  // no model and no manufacturer give a lone line feed.
  computers::ProfileRecord blank = r;
  blank.Profile.User.clear();
  blank.Profile.AgentVersion.clear();
  blank.Profile.Networks.clear();
  blank.Profile.OS = "Linux";
  blank.Profile.OSVersion = "Ubuntu 24.04";
  blank.Profile.OSBuild.clear();
  blank.Profile.Model.clear();
  blank.Profile.Manufacturer.clear();
  const PresentedComputer b = PresentComputer(s, blank, "", "0.70.1");
  // User, IP and agent: the listing has a value for each of them, so an empty text proves that the
  // profile's empty value won in both arrays.
  for (std::size_t i : {1u, 7u, 9u}) {
    EXPECT_EQ(b.Cells[i], "") << i;
    EXPECT_EQ(b.Full[i], "") << i;
  }
  // Here the OS name is not the same as the version text, so the OS comes first; the missing build
  // leaves no separator behind.
  EXPECT_EQ(b.Cells[2], "Linux\nUbuntu 24.04");
  EXPECT_EQ(b.Cells[3], "\n");
}

TEST_F(ProfileTextTest, AListingWithoutAProfile) {
  discovery::Service s = textLan();
  s.Username.clear();
  s.Version.clear();
  s.QuarnID.clear();
  // A default record has an empty Key and so stands for no profile. The note has two lines to
  // check that it is carried over whole.
  const PresentedComputer c = PresentComputer(s, {}, "first\nsecond", "0.70.1");
  EXPECT_EQ(c.Cells[0], "desk\nfirst\nsecond");  // the note, without a Description
  EXPECT_EQ(c.Cells[7], "192.168.1.20");
  // OS, model, CPU, RAM, free disk space and date are filled from a profile only.
  for (std::size_t i : {2u, 3u, 4u, 5u, 6u, 11u}) EXPECT_EQ(c.Cells[i], "") << i;
  EXPECT_EQ(c.CardLines, (std::array<std::string, 2>{}));
  EXPECT_EQ(c.Details, "");
  EXPECT_EQ(c.RAM, 0u);
  EXPECT_EQ(c.DiskFree, 0u);
  EXPECT_EQ(c.Received, 0);
  EXPECT_FALSE(c.HasProfile);
  EXPECT_FALSE(c.HasDiskFree);
  // The full name text keeps its place for the empty description, so two separators stand next to
  // each other.
  EXPECT_EQ(c.Full[0], "desk ·  · first\nsecond");
  const auto parts = SummaryParts(c, {});
  EXPECT_EQ(parts[0].second, "LAN");  // no Quarn ID: no separator left over
  EXPECT_EQ(parts[1], (std::pair<std::string, std::string>{}));

  EXPECT_EQ(ComputerDetailsText("first\nsecond", s, {}),
            "Computer: desk\n"
            "Private note: first\n"
            "  second\n"
            "Address: 192.168.1.20:4771\n"
            "  [fe80::1%3]:4771\n"
            "\n"
            "System profile: Not received yet.\n"
            "Connect to the computer to receive system details.\n");
  // 12 lies in the range 1 to 14 that is asked to update and is named in the text.
  s.Protocol = 12;
  EXPECT_TRUE(
      ComputerDetailsText("", s, {}).ends_with("\nThis agent uses protocol 12. Update the agent "
                                               "and reconnect to receive system details.\n"));
  // 0 and 15 are the nearest values outside that range on either side, and 48 is the protocol of
  // textLan.
  for (std::uint8_t protocol : {0, 15, 48}) {
    s.Protocol = protocol;
    EXPECT_TRUE(ComputerDetailsText("", s, {}).ends_with(
        "\nConnect to the computer to receive system details.\n"));
  }
}

TEST_F(ProfileTextTest, TheStatusSaysHowItIsReachedAndWhetherItCanBeUsed) {
  discovery::Service relayed;
  relayed.Name = "relay:" + std::string(64, 'a');
  relayed.Hostname = "far";
  relayed.Relay = "relay.example";
  relayed.RelayShort = "home";
  relayed.QuarnID = "aaa-aaa";
  relayed.Version = "v0.70.1-3-g1a2b3c4";
  // Protocol is never set on this listing, yet the status still names the relay, unlike the direct
  // listing with Protocol 0 below.
  const PresentedComputer r = PresentComputer(relayed, {}, "", "0.70.1");
  EXPECT_EQ(r.Cells[7], "");  // the relay pseudo-address is not shown
  EXPECT_EQ(r.Cells[10], "via relay.example");
  // A relay's short name stands elsewhere on the card.
  EXPECT_EQ(CardMeta(relayed, {}), "Quarn ID aaa-aaa · v0.70.1");
  relayed.RelayShort.clear();
  // Without a short name the relay itself takes the place of the address.
  EXPECT_EQ(CardMeta(relayed, {}), "Quarn ID aaa-aaa · relay.example · v0.70.1");

  // Takes a copy and returns the status cell, column 10. The viewer's release is fixed at 0.70.1,
  // so the outcome depends on the listing alone.
  const auto status = [](discovery::Service s) {
    return PresentComputer(s, {}, "", "0.70.1").Cells[10];
  };
  discovery::Service lan = textLan();
  EXPECT_EQ(status(lan), "LAN");
  // With Protocol 0 on a direct listing, the release decides which side is behind: 0.1.0 is older
  // than the viewer's 0.70.1 and 0.99.0 is newer.
  lan.Protocol = 0;
  lan.Version = "0.1.0";
  EXPECT_EQ(status(lan), "Needs update");
  lan.Version = "0.99.0";
  EXPECT_EQ(status(lan), "Update your viewer");
  // The version is still 0.99.0, but the lower protocol now decides, so the agent is the one to
  // update; 49 turns it round.
  lan.Protocol = 47;
  EXPECT_EQ(status(lan), "Needs update");
  lan.Protocol = 49;
  EXPECT_EQ(status(lan), "Update your viewer");
  // The version notice is the full text of the status column.
  EXPECT_EQ(PresentComputer(lan, {}, "", "0.70.1").Full[10],
            "This computer runs Quarn Zirare 0.99.0; please update your viewer (you have 0.70.1).");
  // Protocol 49 would still ask for an update, so this shows that the wording for the own computer
  // comes first.
  lan.ThisComputer = true;
  EXPECT_EQ(status(lan), "This computer");
  // OtherProtocol alone is enough to flag a relayed listing, even with its protocol number left
  // unset.
  relayed.OtherProtocol = true;
  EXPECT_EQ(status(relayed), "Needs update");
}

}  // namespace
}  // namespace quarn::remote_client

/*
 * Checks a profile against its limits, writes and reads its JSON, and reduces it to schema 1.
 * Reading the older schema goes through separate, smaller records whose values are then moved into
 * a full profile, with the newer members left at their defaults. Reading does not validate, so a
 * caller that relies on the limits has to call Validate afterwards. Validation runs from counts
 * and ranges through the lists to the texts and finally the encoded size, and stops at the first
 * error.
 */
#include "internal/profile/profile.h"

#include <arpa/inet.h>

#include <cctype>

#include "internal/base/text.h"

namespace quarn::profile {

namespace {

// The profile's IP texts may carry "%zone"; only the address part is checked.
std::string_view cutZone(std::string_view s) { return s.substr(0, s.find('%')); }

bool validIP(std::string_view s) {
  // inet_pton needs a terminated string, which a view does not promise, hence the copy.
  std::string text(cutZone(s));
  // inet_pton stops at the first NUL, so without this test an address followed by a NUL and other
  // text would pass.
  if (text.find('\0') != std::string::npos) return false;
  // 16 bytes hold an IPv6 address, the larger of the two; the parsed value itself is not used.
  unsigned char buf[16];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool hexDigits(std::string_view s) {
  for (char c : s) {
    // isxdigit is undefined for negative values other than EOF, which a plain char above 0x7F can
    // be.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Hardware addresses of 6, 8 or 20 octets in the colon, hyphen or dotted forms:
// 00:00:5e:00:53:01, 00-00-5e-00-53-01, 0000.5e00.5301.
bool validMAC(std::string_view s) {
  // 14 characters is the shortest form, 6 octets with dots. The test also guarantees that the
  // separator positions read below exist.
  if (s.size() < 14) return false;
  auto octets_ok = [](std::size_t n) { return n == 6 || n == 8 || n == 20; };
  if (s[2] == ':' || s[2] == '-') {
    // n octets take 3n - 1 characters, so 17 characters give 18 / 3 = 6 octets. The exact length
    // also means each group below has its two digits.
    if ((s.size() + 1) % 3 != 0 || !octets_ok((s.size() + 1) / 3)) return false;
    for (std::size_t i = 0; i < s.size(); i += 3) {
      if (!hexDigits(s.substr(i, 2))) return false;
      // Every separator must equal the first, so colons and hyphens cannot be mixed. The last
      // group has none after it.
      if (i + 2 < s.size() && s[i + 2] != s[2]) return false;
    }
    return true;
  }
  if (s[4] == '.') {
    // A dotted group is four digits for two octets, five characters with its dot: 14 characters
    // give 2 * 15 / 5 = 6 octets.
    if ((s.size() + 1) % 5 != 0 || !octets_ok(2 * (s.size() + 1) / 5)) return false;
    for (std::size_t i = 0; i < s.size(); i += 5) {
      if (!hexDigits(s.substr(i, 4))) return false;
      if (i + 4 < s.size() && s[i + 4] != '.') return false;
    }
    return true;
  }
  return false;
}

bool validText(std::string_view s) {
  // This comes first so that the loop below decodes only well-formed text.
  if (!base::text::ValidUTF8(s)) return false;
  std::size_t runes = 0;
  for (std::size_t i = 0; i < s.size();) {
    base::text::Rune r = base::text::DecodeRune(s, i);
    // Refuses the control characters, tab and line break included, as well as DEL and the range
    // 0x80 to 0x9F.
    if (r.Value <= 0x1F || (r.Value >= 0x7F && r.Value <= 0x9F)) return false;
    // The limit counts code points, not bytes: 256 pass and the 257th fails.
    if (++runes > kMaxTextRunes) return false;
    i += r.Size;
  }
  return true;
}

bool textsValid(const Profile& p) {
  for (const std::string* s : {&p.OS, &p.OSVersion, &p.OSBuild, &p.AgentVersion, &p.Manufacturer,
                               &p.Model, &p.CPU, &p.User}) {
    if (!validText(*s)) return false;
  }
  for (const GPU& g : p.GPUs) {
    if (!validText(g.Name) || !validText(g.Driver)) return false;
  }
  // Media is not checked here because Validate admits only three fixed values for it.
  for (const Disk& d : p.Disks) {
    if (!validText(d.Mount)) return false;
  }
  for (const Network& n : p.Networks) {
    if (!validText(n.MAC) || !validText(n.Name) || !validText(n.WiFi)) return false;
    // validIP ignores what follows "%", so this is the check that covers the zone.
    for (const auto& ip : n.IPs) {
      if (!validText(ip)) return false;
    }
    for (const auto& gw : n.Gateways) {
      if (!validText(gw)) return false;
    }
  }
  return true;
}

base::Status validateNetwork(const Network& n) {
  // Each count is tested before its entries are parsed, so an overlong list is refused without
  // reading it.
  if (n.Gateways.size() > kMaxGateways) return base::Fail(ErrTooManyGateways);
  for (const auto& gw : n.Gateways) {
    if (!validIP(gw)) return base::Fail(ErrInvalidGateway);
  }
  if (n.IPs.size() > kMaxAddresses) return base::Fail(ErrTooManyAddresses);
  if (!n.MAC.empty() && !validMAC(n.MAC)) return base::Fail(ErrInvalidMAC);
  for (const auto& ip : n.IPs) {
    if (!validIP(ip)) return base::Fail(ErrInvalidIP);
  }
  return base::Ok();
}

// The schema-1 record, so that strict reading refuses the newer keys.
struct Disk1 {
  std::string Mount;
  std::uint64_t Size = 0;
  std::optional<std::uint64_t> Free;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("mount", &Disk1::Mount), json::Field("size", &Disk1::Size),
                      json::Field("free", &Disk1::Free));
};

struct Network1 {
  std::vector<std::string> IPs;
  std::string MAC;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("ips", &Network1::IPs), json::Field("mac", &Network1::MAC));
};

// Holds only the schema-1 keys. A member added here must also be copied in Decode, or its value is
// read and then lost.
struct Profile1 {
  std::string OS, OSVersion, OSBuild;
  std::int64_t LastBoot = 0;
  std::string AgentVersion, Manufacturer, Model, CPU;
  std::uint32_t Cores = 0;
  std::uint64_t RAM = 0;
  std::vector<Disk1> Disks;
  std::vector<Network1> Networks;
  std::string User;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("os", &Profile1::OS), json::Field("os_version", &Profile1::OSVersion),
      json::Field("os_build", &Profile1::OSBuild), json::Field("last_boot", &Profile1::LastBoot),
      json::Field("agent_version", &Profile1::AgentVersion),
      json::Field("manufacturer", &Profile1::Manufacturer), json::Field("model", &Profile1::Model),
      json::Field("cpu", &Profile1::CPU), json::Field("cores", &Profile1::Cores),
      json::Field("ram", &Profile1::RAM), json::Field("disks", &Profile1::Disks),
      json::Field("networks", &Profile1::Networks), json::Field("user", &Profile1::User));
};

}  // namespace

base::Status Profile::Validate() const {
  // The limits themselves are allowed. Bounding the counts first also bounds the loops below.
  if (Disks.size() > kMaxDisks || Networks.size() > kMaxNetworks || GPUs.size() > kMaxGPUs ||
      Displays.size() > kMaxDisplays || Cores > kMaxCores || LastBoot < 0 ||
      LastBoot > kMaxLastBoot) {
    return base::Fail(ErrInvalidBounds);
  }
  if (Power && Power->Percent > 100) return base::Fail(ErrInvalidPower);
  for (const GPU& g : GPUs) {
    if (g.Name.empty()) return base::Fail(ErrInvalidGPU);
  }
  for (const Display& d : Displays) {
    // A Scale or Refresh of 0 passes, and both are left out of the JSON then; Width and Height
    // must be at least 1.
    if (d.Width < 1 || d.Width > 65535 || d.Height < 1 || d.Height > 65535 || d.Scale > 1000 ||
        d.Refresh > 1000) {
      return base::Fail(ErrInvalidDisplay);
    }
  }
  for (const Disk& d : Disks) {
    bool media = d.Media.empty() || d.Media == "SSD" || d.Media == "HDD";
    // Free is compared only with a nonzero Size, so a disk whose size is absent from the record
    // may still report free bytes.
    if (d.Mount.empty() || (d.Free && d.Size != 0 && *d.Free > d.Size) || !media) {
      return base::Fail(ErrInvalidDisk);
    }
  }
  for (const Network& n : Networks) {
    QUARN_RETURN_IF_ERROR(validateNetwork(n));
  }
  if (!textsValid(*this)) return base::Fail(ErrInvalidText);
  // The limits on single members do not bound the whole: 64 networks with 64 addresses are 4096
  // texts, which at 16 bytes each make 65536, one over the limit. The size is that of the schema-2
  // form.
  if (Encode(*this).size() > kMaxJSONBytes) return base::Fail(ErrTooLarge);
  return base::Ok();
}

Profile Profile::Schema1() const {
  Profile c = *this;
  // Clearing is enough to drop the newer keys, because each of these members is left out of the
  // JSON when empty. A new schema-2 member has to be cleared here as well.
  c.GPUs.clear();
  c.Displays.clear();
  c.Power.reset();
  for (Disk& d : c.Disks) d.Media.clear();
  for (Network& n : c.Networks) {
    n.Name.clear();
    n.Speed = 0;
    n.Gateways.clear();
    n.WiFi.clear();
  }
  return c;
}

std::string Encode(const Profile& p) { return json::Encode(p); }

namespace {

// Reads the first JSON value into T before looking past it, so that a value
// that does not fit its record is reported as such even when more data follows.
template <class T>
base::Result<T> decodeFirst(std::string_view text, json::Unknown unknown) {
  auto r = json::Decode<T>(text, {.Unknown = unknown, .RefuseTrailing = true});
  // Success and every error other than trailing data are final; only trailing data needs the
  // second reading.
  if (r || !base::Is(r.error(), json::ErrTrailingData)) return r;
  // Reads again with trailing data allowed. An error in the value itself is returned from here;
  // otherwise the trailing-data error from the first reading stands.
  QUARN_RETURN_IF_ERROR(json::Decode<T>(text, {.Unknown = unknown, .RefuseTrailing = false}));
  return r;
}

}  // namespace

base::Result<Profile> Decode(std::string_view text, Schema schema, json::Unknown unknown) {
  if (schema == Schema::k2) return decodeFirst<Profile>(text, unknown);
  // Every schema value other than k2 is read as schema 1.
  QUARN_ASSIGN_OR_RETURN(Profile1 old, decodeFirst<Profile1>(text, unknown));
  Profile p;
  p.OS = std::move(old.OS);
  p.OSVersion = std::move(old.OSVersion);
  p.OSBuild = std::move(old.OSBuild);
  p.LastBoot = old.LastBoot;
  p.AgentVersion = std::move(old.AgentVersion);
  p.Manufacturer = std::move(old.Manufacturer);
  p.Model = std::move(old.Model);
  p.CPU = std::move(old.CPU);
  p.Cores = old.Cores;
  p.RAM = old.RAM;
  p.User = std::move(old.User);
  for (Disk1& d : old.Disks) {
    // Free is passed on as an optional, so a known 0 stays distinct from an unknown amount.
    p.Disks.push_back(Disk{.Mount = std::move(d.Mount), .Size = d.Size, .Free = d.Free});
  }
  for (Network1& n : old.Networks) {
    p.Networks.push_back(Network{.IPs = std::move(n.IPs), .MAC = std::move(n.MAC)});
  }
  return p;
}

}  // namespace quarn::profile

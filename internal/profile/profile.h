// The computer profile an agent reports about its machine: the record with
// its limits, its reduction to the older schema 1, its JSON form and the
// labels the computers page shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace quarn::profile {

namespace json = base::json;

struct Disk {
  std::string Mount{};                  // "/", "C:\" ...; never empty
  std::uint64_t Size = 0;               // bytes
  std::optional<std::uint64_t> Free{};  // bytes; present (also as 0) whenever known
  std::string Media{};                  // "SSD", "HDD" or empty

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("mount", &Disk::Mount), json::Field("size", &Disk::Size, json::kOmitEmpty),
      json::Field("free", &Disk::Free, json::kOmitEmpty),
      json::Field("media", &Disk::Media, json::kOmitEmpty));

  bool operator==(const Disk&) const = default;
};

struct Network {
  std::vector<std::string> IPs{};  // IPv4 or IPv6, optionally "%" and a zone
  std::string MAC{};
  std::string Name{};
  std::uint64_t Speed = 0;  // bits per second
  std::vector<std::string> Gateways{};
  std::string WiFi{};

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("ips", &Network::IPs, json::kOmitEmpty),
                      json::Field("mac", &Network::MAC, json::kOmitEmpty),
                      json::Field("name", &Network::Name, json::kOmitEmpty),
                      json::Field("speed", &Network::Speed, json::kOmitEmpty),
                      json::Field("gateways", &Network::Gateways, json::kOmitEmpty),
                      json::Field("wifi", &Network::WiFi, json::kOmitEmpty));

  bool operator==(const Network&) const = default;
};

struct GPU {
  std::string Name{};  // never empty
  std::string Driver{};

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("name", &GPU::Name), json::Field("driver", &GPU::Driver, json::kOmitEmpty));

  bool operator==(const GPU&) const = default;
};

struct Display {
  std::uint32_t Width = 0;    // pixels, 1..65535
  std::uint32_t Height = 0;   // pixels, 1..65535
  std::uint32_t Scale = 0;    // percent, at most 1000
  std::uint32_t Refresh = 0;  // hertz, at most 1000
  bool Primary = false;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("width", &Display::Width), json::Field("height", &Display::Height),
      json::Field("scale", &Display::Scale, json::kOmitEmpty),
      json::Field("refresh", &Display::Refresh, json::kOmitEmpty),
      json::Field("primary", &Display::Primary, json::kOmitEmpty));

  bool operator==(const Display&) const = default;
};

struct Power {
  std::uint8_t Percent = 0;  // 0..100
  bool OnAC = false;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("percent", &Power::Percent),
                      json::Field("on_ac", &Power::OnAC, json::kOmitEmpty));

  bool operator==(const Power&) const = default;
};

inline constexpr std::size_t kMaxDisks = 32;
inline constexpr std::size_t kMaxNetworks = 64;
inline constexpr std::size_t kMaxGPUs = 16;
inline constexpr std::size_t kMaxDisplays = 16;
inline constexpr std::size_t kMaxGateways = 8;
inline constexpr std::size_t kMaxAddresses = 64;
inline constexpr std::uint32_t kMaxCores = 65536;
inline constexpr std::int64_t kMaxLastBoot = 253402300799;  // 9999-12-31T23:59:59Z
inline constexpr std::size_t kMaxTextRunes = 256;
inline constexpr std::size_t kMaxJSONBytes = 65535;

inline const base::Error ErrInvalidBounds{"invalid profile bounds"};
inline const base::Error ErrInvalidPower{"invalid profile power"};
inline const base::Error ErrInvalidGPU{"invalid profile GPU"};
inline const base::Error ErrInvalidDisplay{"invalid profile display"};
inline const base::Error ErrInvalidDisk{"invalid profile disk"};
inline const base::Error ErrTooManyGateways{"too many profile gateways"};
inline const base::Error ErrInvalidGateway{"invalid profile gateway"};
inline const base::Error ErrTooManyAddresses{"too many profile addresses"};
inline const base::Error ErrInvalidMAC{"invalid profile MAC"};
inline const base::Error ErrInvalidIP{"invalid profile IP"};
inline const base::Error ErrInvalidText{"invalid profile text"};
inline const base::Error ErrTooLarge{"profile too large"};

// The schema of a profile's JSON record: 1 is the older, smaller form.
enum class Schema : std::uint8_t { k1 = 1, k2 = 2 };

struct Profile {
  std::string OS{};
  std::string OSVersion{};
  std::string OSBuild{};
  std::int64_t LastBoot = 0;  // seconds since 1970-01-01 UTC
  std::string AgentVersion{};
  std::string Manufacturer{};
  std::string Model{};
  std::string CPU{};
  std::uint32_t Cores = 0;
  std::uint64_t RAM = 0;  // bytes
  std::vector<Disk> Disks{};
  std::vector<Network> Networks{};
  std::string User{};
  std::vector<GPU> GPUs{};
  std::vector<Display> Displays{};
  std::optional<profile::Power> Power{};  // absent on computers without a battery

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("os", &Profile::OS, json::kOmitEmpty),
                      json::Field("os_version", &Profile::OSVersion, json::kOmitEmpty),
                      json::Field("os_build", &Profile::OSBuild, json::kOmitEmpty),
                      json::Field("last_boot", &Profile::LastBoot, json::kOmitEmpty),
                      json::Field("agent_version", &Profile::AgentVersion, json::kOmitEmpty),
                      json::Field("manufacturer", &Profile::Manufacturer, json::kOmitEmpty),
                      json::Field("model", &Profile::Model, json::kOmitEmpty),
                      json::Field("cpu", &Profile::CPU, json::kOmitEmpty),
                      json::Field("cores", &Profile::Cores, json::kOmitEmpty),
                      json::Field("ram", &Profile::RAM, json::kOmitEmpty),
                      json::Field("disks", &Profile::Disks, json::kOmitEmpty),
                      json::Field("networks", &Profile::Networks, json::kOmitEmpty),
                      json::Field("user", &Profile::User, json::kOmitEmpty),
                      json::Field("gpus", &Profile::GPUs, json::kOmitEmpty),
                      json::Field("displays", &Profile::Displays, json::kOmitEmpty),
                      json::Field("power", &Profile::Power, json::kOmitEmpty));

  // Checks every bound; the error names the first one broken.
  base::Status Validate() const;
  // A copy without the members schema 1 does not know. The copy owns its lists.
  Profile Schema1() const;

  // Labels of the computers page's cards and details.
  std::string OSName() const;
  std::string OSLabel() const;
  std::string ModelLabel() const;
  std::string CPULabel() const;
  std::string ShortCPU() const;
  std::string FreeLabel() const;
  // The disk a card summarises: "/" or "C:\" (any case), else the first disk;
  // empty only when there are no disks.
  std::optional<Disk> SummaryDisk() const;
  // Free bytes of the summary disk, when known.
  std::optional<std::uint64_t> DiskFree() const;

  bool operator==(const Profile&) const = default;
};

// The compact JSON of the schema-2 record (members left out when empty).
// Encode(p.Schema1()) is the schema-1 record.
std::string Encode(const Profile& p);

// Reads one JSON value of the given schema's record. Keys match without regard
// to letter case; with Unknown::kRefuse a key that names no member of that
// schema is an error. Data after the value fails with base::json::ErrTrailingData,
// but only once the value itself has been read without error.
// The result is not validated.
base::Result<Profile> Decode(std::string_view text, Schema schema = Schema::k2,
                             json::Unknown unknown = json::Unknown::kRefuse);

// "512 B", "1.5 KiB", "1024 KiB", "1 GiB": binary units up to PiB.
std::string Bytes(std::uint64_t count);
// "1 Gbit/s": decimal units up to Tbit/s.
std::string Speed(std::uint64_t bits_per_second);

}  // namespace quarn::profile

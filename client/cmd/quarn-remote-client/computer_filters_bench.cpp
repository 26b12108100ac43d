// One frame of the Computers page's list over 1000 listed computers with
// stored profiles and private notes: the search of the address field, the
// Local network chip and the sort by a text column (CPU).
//   BM_ComputersFrame            FilterComputers, ApplyComputerFilter and
//                                SortComputers as a page frame runs them
//   BM_ComputersFrame_Baseline   the 1000 presented records built once
// scripts/bench prints the figure against its _Baseline.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "client/cmd/quarn-remote-client/computer_filters.h"
#include "client/cmd/quarn-remote-client/computer_profile_text.h"

namespace quarn::remote_client {
namespace {

struct BenchList {
  std::vector<discovery::Service> Entries;
  computers::TextMap Notes;
  ProfileMap Profiles;
};

const BenchList& benchList() {
  static const BenchList kList = [] {
    BenchList l;
    for (int i = 0; i < 1000; ++i) {
      discovery::Service s;
      const std::string host = "pc" + std::to_string(i);
      s.Name = host + "._quarnremote._tcp.local.";
      s.Hostname = host + ".local";
      s.Username = "user" + std::to_string(i % 37);
      s.IPs = {"192.0.2." + std::to_string(i % 250)};
      s.Port = 4771;
      s.Protocol = 48;
      if (i % 5 == 0) {  // listed by a relay
        s.Relay = "relay.example.com";
        s.RelayID = "relay.example.com:443";
        s.GroupID = "g" + std::to_string(i % 3);
      }
      const std::string identity = computers::Identity(s.Name);
      l.Notes[identity] = "Floor " + std::to_string(i % 9) + " desk near the window";
      computers::ProfileRecord r;
      r.Key = "key:" + std::string(64, 'a');
      r.Received = computers::Time(std::chrono::seconds(1767225600 + i));
      r.Profile.OS = "Linux";
      r.Profile.CPU = "Intel Core i" + std::to_string(3 + i % 7) + "-" + std::to_string(1000 + i);
      r.Profile.RAM = static_cast<std::uint64_t>(8 + i % 4 * 8) << 30;
      r.Profile.Networks.push_back(profile::Network{.IPs = s.IPs});
      l.Profiles[identity] = r;
      l.Entries.push_back(std::move(s));
    }
    return l;
  }();
  return kList;
}

void BM_ComputersFrame(benchmark::State& state) {
  const BenchList& l = benchList();
  for (auto _ : state) {
    std::vector<discovery::Service> shown =
        ApplyComputerFilter(FilterComputers(l.Entries, l.Notes, "desk linux", &l.Profiles), "lan");
    SortComputers(shown, l.Notes, &l.Profiles, 4, false);
    benchmark::DoNotOptimize(shown.data());
  }
}
BENCHMARK(BM_ComputersFrame)->Unit(benchmark::kMillisecond);

void BM_ComputersFrame_Baseline(benchmark::State& state) {
  const BenchList& l = benchList();
  const std::string own = discovery::LocalRelease();
  for (auto _ : state) {
    std::vector<PresentedComputer> presented;
    presented.reserve(l.Entries.size());
    for (const discovery::Service& s : l.Entries) {
      const std::string identity = computers::Identity(s.Name);
      presented.push_back(PresentComputer(s, l.Profiles.at(identity), l.Notes.at(identity), own));
    }
    benchmark::DoNotOptimize(presented.data());
  }
}
BENCHMARK(BM_ComputersFrame_Baseline)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarn::remote_client

BENCHMARK_MAIN();

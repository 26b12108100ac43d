// One frame of the Computers page (Layout: the list gathered, searched,
// sorted and cut into rows, then laid out and rendered into ImGui's draw
// lists) in a bare ImGui context at 1600 × 1000 px, with the computers the
// application's LAN browser lists, every fifth through a relay, with
// private notes.
//   BM_ComputersLayoutCards            1000 computers in the card view
//   BM_ComputersLayoutCards_Baseline   the same frame with 10 computers
//   BM_ComputersLayoutTable            1000 computers in the table view
//   BM_ComputersLayoutTable_Baseline   the same frame with 10 computers
// scripts/bench prints each figure against its _Baseline.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "client/cmd/quarn-remote-client/application.h"
#include "client/cmd/quarn-remote-client/application_test_util.h"
#include "client/cmd/quarn-remote-client/computers_layout.h"
#include "client/cmd/quarn-remote-client/discovery_view.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/deferred.h"
#include "client/internal/toolkit/fonts.h"

namespace quarn::remote_client {
namespace {

std::vector<discovery::Service> benchComputers(int n) {
  std::vector<discovery::Service> out;
  for (int i = 0; i < n; ++i) {
    discovery::Service s;
    const std::string host = "pc" + std::to_string(i);
    s.Name = host + "._quarnremote._tcp.local.";
    s.Hostname = host + ".local";
    s.Username = "user" + std::to_string(i % 37);
    s.IPs = {"192.0.2." + std::to_string(i % 250)};
    s.IPv4 = s.IPs.front();
    s.Port = 4771;
    s.Protocol = 48;
    s.Version = "0.70.1";
    if (i % 5 == 0) {
      s.Relay = "relay.example.com";
      s.RelayID = "relay.example.com:443";
      s.RelayShort = "Office";
      s.GroupID = "g" + std::to_string(i % 3);
      s.Key = std::string(64, static_cast<char>('a' + i % 6));
    }
    out.push_back(std::move(s));
  }
  return out;
}

// A page of an application over `n` listed computers, drawn in a context of
// its own.
class BenchPage {
 public:
  BenchPage(int n, bool table) : listed_(benchComputers(n)) {
    i18n::Set("en");
    auto fonts = toolkit::Fonts::Build(metric_);
    if (!fonts) std::abort();
    fonts_ = std::move(*fonts);
    context_ = ImGui::CreateContext(fonts_->Atlas());
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.UserData = fonts_.get();
    io.FontDefault = fonts_->Get(toolkit::FontRole::kBody);
    io.DisplaySize = ImVec2(1600, 1000);
    io.DeltaTime = 1.0f / 60;
    ImGui::GetStyle().WindowPadding = ImVec2(0, 0);
    ViewerServices services = fx_.Services();
    services.Browser = [this] { return listed_; };
    app_ = std::make_unique<ViewerApplication>(std::move(services), fx_.Runner);
    page_ = std::make_unique<DiscoveryUI>(app_.get());
    page_->Visible = true;
    page_->ListMode = table;
    for (std::size_t i = 0; i < listed_.size(); i += 3) {
      page_->Notes.Descriptions[StoreIdentity(listed_[i])] = "Desk " + std::to_string(i);
    }
  }
  ~BenchPage() {
    page_.reset();
    app_->EndTasks();
    ImGui::DestroyContext(context_);
  }
  BenchPage(const BenchPage&) = delete;
  BenchPage& operator=(const BenchPage&) = delete;

  void Frame() {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("##bench", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBringToFrontOnFocus);
    auto opened = Layout(*page_, metric_, PageArea{0, 0, 1600, 1000}, "", "");
    benchmark::DoNotOptimize(opened);
    ImGui::End();
    toolkit::RunDeferred();
    ImGui::Render();
  }

 private:
  std::vector<discovery::Service> listed_;
  toolkit::Metric metric_{1, 1};
  std::unique_ptr<toolkit::Fonts> fonts_;
  ImGuiContext* context_ = nullptr;
  testing::AppFixture fx_;
  std::unique_ptr<ViewerApplication> app_;
  std::unique_ptr<DiscoveryUI> page_;
};

void layoutFrames(benchmark::State& state, int computers, bool table) {
  BenchPage page(computers, table);
  page.Frame();  // the buttons records and the saved profiles
  for (auto _ : state) page.Frame();
}

void BM_ComputersLayoutCards(benchmark::State& state) { layoutFrames(state, 1000, false); }
void BM_ComputersLayoutCards_Baseline(benchmark::State& state) { layoutFrames(state, 10, false); }
void BM_ComputersLayoutTable(benchmark::State& state) { layoutFrames(state, 1000, true); }
void BM_ComputersLayoutTable_Baseline(benchmark::State& state) { layoutFrames(state, 10, true); }

BENCHMARK(BM_ComputersLayoutCards)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComputersLayoutCards_Baseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComputersLayoutTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComputersLayoutTable_Baseline)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarn::remote_client

BENCHMARK_MAIN();

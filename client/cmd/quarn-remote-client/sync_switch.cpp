#include "client/cmd/quarn-remote-client/sync_switch.h"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "client/cmd/quarn-remote-client/application.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/fonts.h"
#include "client/internal/toolkit/palette.h"
#include "client/internal/toolkit/widgets.h"
#include "internal/base/text.h"
#include "internal/quarnsync/viewer.h"

namespace quarn::remote_client {

namespace {

constexpr float kSwitchGapDp = 6;

}  // namespace

std::string SyncKey(std::string_view id) {
  return "sync:" + base::text::ToLower(base::text::TrimSpace(id));
}

std::string SyncID(const discovery::Service& entry) {
  return entry.Hostname.empty() ? entry.Name : entry.Hostname;
}

// The changes in the order the user made them, stored by one drain task at
// a time; a value stays here while its write is pending or after it failed,
// so that it holds for the rest of the run.
struct ViewerApplication::SyncWrites {
  struct Change {
    std::string ID;
    std::string Key;
    bool On = false;
  };
  std::mutex Mu;
  std::deque<Change> Queue;            // guarded by Mu
  bool Draining = false;               // guarded by Mu
  std::map<std::string, bool> Values;  // by key; guarded by Mu
  std::map<std::string, int> Queued;   // changes queued or running, by key; guarded by Mu
};

bool ViewerApplication::SyncOn(std::string_view id) {
  if (!services_.SyncService || id.empty()) return false;
  const std::string key = SyncKey(id);
  std::shared_ptr<SyncWrites> writes;
  {
    std::lock_guard lock(mu_);
    writes = sync_writes_;
  }
  if (writes) {
    std::lock_guard lock(writes->Mu);
    if (auto it = writes->Values.find(key); it != writes->Values.end()) return it->second;
  }
  const std::shared_ptr<computers::Store> db =
      services_.Settings ? services_.Settings->Database() : nullptr;
  if (!db) return false;
  auto settings = db->Settings(key);
  if (!settings) {
    quarnsync::SyncLog().Printf("switch for {}: {}", id, settings.error().Message());
    return false;
  }
  const auto it = settings->find(std::string(kSyncSetting));
  return it != settings->end() && it->second == 1;
}

void ViewerApplication::SetSyncOn(std::string_view id, bool on) {
  if (!services_.SyncService || id.empty()) return;
  std::shared_ptr<SyncWrites> writes;
  {
    std::lock_guard lock(mu_);
    if (!sync_writes_) sync_writes_ = std::make_shared<SyncWrites>();
    writes = sync_writes_;
  }
  {
    std::lock_guard lock(writes->Mu);
    const std::string key = SyncKey(id);
    writes->Values[key] = on;
    ++writes->Queued[key];
    writes->Queue.push_back({std::string(id), key, on});
    if (writes->Draining) return;
    writes->Draining = true;
  }
  // Stopping a computer's links waits for their tasks, and the store may
  // wait for another process: neither on the window's frame.
  Post([writes, sync = services_.SyncService, settings = services_.Settings] {
    for (;;) {
      SyncWrites::Change change;
      {
        std::lock_guard lock(writes->Mu);
        if (writes->Queue.empty()) {
          writes->Draining = false;
          return;
        }
        change = std::move(writes->Queue.front());
        writes->Queue.pop_front();
      }
      base::Status saved = base::Fail("no computers store");
      if (auto db = settings ? settings->Database() : nullptr) {
        saved = db->SetSettings(change.Key, {{std::string(kSyncSetting), change.On ? 1 : 0}});
      }
      if (!saved) {
        quarnsync::SyncLog().Printf("save switch for {}: {}", change.ID, saved.error().Message());
      }
      // The change holds for the attached computers even when it was not
      // saved.
      sync->SetComputer(change.ID, change.On);
      std::lock_guard lock(writes->Mu);
      if (--writes->Queued[change.Key] == 0) {
        writes->Queued.erase(change.Key);
        if (saved) writes->Values.erase(change.Key);
      }
    }
  });
}

ImVec2 SyncSwitch(DiscoveryUI& page, ComputerActions& actions, bool compact,
                  const toolkit::Metric& m, const discovery::Service& entry, bool input) {
  ViewerApplication* app = page.Application;
  if (app == nullptr || !app->Services().SyncService) return ImVec2(0, 0);
  const std::string id = SyncID(entry);
  // Once per record, not per frame.
  if (!actions.SyncLoaded) {
    actions.Sync = app->SyncOn(id);
    actions.SyncLoaded = true;
  }
  const toolkit::Palette& p = toolkit::CurrentPalette();
  const toolkit::FontRole role = compact ? toolkit::FontRole::kTiny : toolkit::FontRole::kSmall;
  const std::string label = i18n::T("Sync");
  const ImVec2 text = toolkit::TextSize(role, label);
  const ImVec2 knob(m.Px(toolkit::kSwitchWidthDp), m.Px(toolkit::kSwitchHeightDp));
  const float height = std::max(text.y, knob.y);
  const ImVec2 o = ImGui::GetCursorPos();

  ImGui::SetCursorPos(ImVec2(o.x, o.y + (height - text.y) / 2));
  ImGui::PushFont(toolkit::FontFor(role));
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit::ToImVec4(actions.Sync ? p.Text : p.MutedText));
  ImGui::TextUnformatted(label.c_str());
  ImGui::PopStyleColor();
  ImGui::PopFont();

  const float x = o.x + text.x + m.Px(kSwitchGapDp);
  ImGui::SetCursorPos(ImVec2(x, o.y + (height - knob.y) / 2));
  // Without input: drawn as it is, but neither hovered nor clicked.
  ImGui::PushStyleVar(ImGuiStyleVar_DisabledAlpha, 1.0f);
  ImGui::BeginDisabled(!input);
  const toolkit::SwitchResult flipped =
      toolkit::Switch(m, "sync-switch-" + id, i18n::F("Quarn Sync for {computer}", "computer", id),
                      actions.Sync, p.Accent);
  ImGui::EndDisabled();
  ImGui::PopStyleVar();
  if (flipped.Changed) app->SetSyncOn(id, actions.Sync);

  const ImVec2 size(x - o.x + knob.x, height);
  ImGui::SetCursorPos(o);
  ImGui::Dummy(size);
  return size;
}

}  // namespace quarn::remote_client

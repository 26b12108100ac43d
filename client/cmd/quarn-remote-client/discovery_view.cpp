/*
 * Builds the rows of the Computers page: listed entries are joined with stored profiles and notes,
 * narrowed by a search and a chip, then sorted. Shown runs that whole path, while SearchTarget
 * stops after the text match to find one computer. Both go through RefreshProfiles, which reads
 * the store only when the list's signature has changed. A chosen chip goes the other way:
 * ChooseFilter writes it to the settings, and Shown reads it back from a snapshot. The fields have
 * no lock, so a posted save hands its outcome back instead of touching them.
 */
#include "client/cmd/quarn-remote-client/discovery_view.h"

#include "client/cmd/quarn-remote-client/application.h"
#include "client/cmd/quarn-remote-client/computer_list.h"
#include "client/cmd/quarn-remote-client/logs.h"
#include "client/cmd/quarn-remote-client/profile_writer.h"
#include "client/internal/i18n/i18n.h"
#include "internal/base/text.h"
#include "internal/relay/links.h"

namespace quarn::remote_client {

std::string ListingKey(const discovery::Service& s) {
  std::string key = s.Name;
  // Appended as a char, since a "\0" literal would add nothing. The separator keeps "ab" + "c"
  // apart from "a" + "bc".
  key.push_back('\0');
  key += s.RelayID;
  return key;
}

std::string StoreIdentity(const discovery::Service& s) { return computers::Identity(s.Name); }

namespace {

constexpr std::string_view kProfilesUnreadable =
    i18n::Mark("Could not read saved system profiles.");
constexpr std::string_view kFilterNotSaved = i18n::Mark("Could not save the computer filter.");

}  // namespace

DiscoveryUI::DiscoveryUI(ViewerApplication* application, std::function<void()> redraw,
                         MainThreadPoster main_thread)
    : Application(application) {
  if (application == nullptr) {
    // With a null database LoadSavedProfiles returns early, so Saved stays empty.
    Notes.Init(std::move(redraw), nullptr);
    return;
  }
  const ViewerServices& services = application->Services();
  Notes.Init(std::move(redraw), services.Settings ? services.Settings->Database() : nullptr,
             NoteWorkers{application->Background(), std::move(main_thread)});
  if (services.Settings) ListMode = services.Settings->Snapshot().ListView;
  Browser = services.Browser;
  if (!Browser) {
    Err = services.BrowseError;
  } else if (services.BrowserError) {
    Err = services.BrowserError();
  }
}

ComputerList DiscoveryUI::ListedServices() const {
  if (Application != nullptr) return Application->Listed();
  if (Browser) return {Browser(), std::nullopt};
  return {};
}

SearchHit DiscoveryUI::SearchTarget(std::string_view text) {
  if (base::text::TrimSpace(text).empty()) return {};
  const std::vector<discovery::Service> listed = ListedServices().Services;
  if (listed.empty()) return {};
  // Must come before the match, which reads Profiles. The active chip plays no part here: a
  // computer it hides can still be found.
  RefreshProfiles(listed);
  std::vector<discovery::Service> found =
      FilterComputers(listed, Notes.Descriptions, text, &Profiles);
  SearchHit hit;
  if (found.size() == 1) {
    hit.Single = std::move(found.front());
  } else {
    // No match leaves both fields unset, as a blank text does; three matches set only Several.
    hit.Several = found.size() > 1;
  }
  return hit;
}

void DiscoveryUI::RefreshProfiles(const std::vector<discovery::Service>& listed) {
  LoadSavedProfiles(listed);
  const computers::Time now =
      Application != nullptr ? Application->Clock().Wall() : std::chrono::system_clock::now();
  // Rebuilt from Saved on each call, so a report that is gone leaves no trace in Profiles.
  Profiles = WithReports(Saved, listed, now);
}

void DiscoveryUI::LoadSavedProfiles(const std::vector<discovery::Service>& listed) {
  if (Application == nullptr || !Notes.DB) return;
  const auto& revision = Application->Services().ProfileRevision;
  std::string signature = remote_client::ProfileSignature(listed, revision ? revision() : 0);
  if (signature == ProfileSignature) return;
  // Taken at once: a failed read is tried again only for another list.
  ProfileSignature = std::move(signature);
  std::vector<std::string> identities;
  identities.reserve(listed.size());
  for (const discovery::Service& s : listed) identities.push_back(StoreIdentity(s));
  auto read = Notes.DB->ProfilesForAliases(identities);
  if (!read) {
    // The signature already names the new list, so profiles kept from the old one would pass for
    // its own.
    Saved.clear();
    Notes.StoreError = std::string(kProfilesUnreadable);
    return;
  }
  Saved = std::move(*read);
}

void DiscoveryUI::UpdateFilters() {
  std::vector<std::string> chosen;
  for (auto& [key, button] : FilterButtons) {
    while (button.Clicked()) chosen.push_back(key);
  }
  for (const std::string& key : chosen) ChooseFilter(key);
}

void DiscoveryUI::ChooseFilter(const std::string& key) {
  if (Application == nullptr || !Application->Services().Settings) return;
  std::shared_ptr<preferences::WindowStore> store = Application->Services().Settings;
  preferences::Viewer before = store->Snapshot();
  // A save still under way has not reached the store: compare with what it
  // saves, so that a quick click back is not taken for a choice made.
  if (FilterSaves > 0) before.ComputersFilter = PostedFilter;
  // With A stored and a save of B under way, a click on A compares against B and is posted; a
  // second click on B stops here.
  if (before.ComputersFilter == key) return;
  preferences::Viewer after = before;
  after.ComputersFilter = key;
  // The outcome is applied on the window's task; the old key stays active
  // until a save succeeds.
  auto applied = [this](const base::Result<preferences::Viewer>& saved) {
    if (!saved) {
      kSettingsLog.Printf("computer filter: {}", saved.error());
      Notes.StoreError = std::string(kFilterNotSaved);
    }
    // Reached after a failed save too.
    List = ScrollState{};
  };
  if (Writes == nullptr) {
    applied(store->Update(before, after));
    return;
  }
  // Raised before the post and lowered in the outcome, both on the window's task, so the count
  // needs no lock.
  ++FilterSaves;
  PostedFilter = key;
  Writes->Post([store, before, after, applied, this]() -> std::function<void()> {
    // Only the returned outcome touches the page, on the window's task.
    return [applied, this, saved = store->Update(before, after)] {
      --FilterSaves;
      applied(saved);
    };
  });
}

ShownComputers DiscoveryUI::Shown(std::string_view search) {
  ShownComputers out;
  // Clicks come first, so that a choice saved in place is already in the snapshot read below.
  UpdateFilters();
  ComputerList listed = ListedServices();
  // Without a browser Err keeps the start error set by the constructor.
  if (Browser) Err = std::move(listed.Err);
  out.Listed = std::move(listed.Services);
  RefreshProfiles(out.Listed);
  const std::vector<relay::RelayRef> relays =
      relay::LoggedIn(Application != nullptr ? Application->Services().Relays : nullptr);
  // Built from the full list, before the search, so typing doesn't make chips vanish.
  out.Chips = ComputerFilters(out.Listed, relays);
  for (const ComputerFilter& chip : out.Chips) {
    // Labels are kept across frames, so ActiveFilter can still name a saved group that has no chip
    // in this one.
    if (chip.Key.starts_with("group:")) FilterLabels[chip.Key] = chip.Label;
  }
  if (Application != nullptr && Application->Services().Settings) {
    // The in-memory copy: a choice saved by any window shows at once.
    const std::string saved = Application->Services().Settings->Snapshot().ComputersFilter;
    std::tie(out.Active, out.Chips) =
        ActiveFilter(saved, std::move(out.Chips), relays, FilterLabels);
  }
  out.Shown = ApplyComputerFilter(
      FilterComputers(out.Listed, Notes.Descriptions, search, &Profiles), out.Active);
  SortComputers(out.Shown, Notes.Descriptions, &Profiles, static_cast<int>(SortColumn),
                SortDescending);
  // Judged by the inputs: a search that matches every computer still counts.
  out.Narrowed = !base::text::TrimSpace(search).empty() || !out.Active.empty();
  return out;
}

bool DiscoveryUI::CanConnect(const discovery::Service& s) const {
  // Without an application nothing reaches the LAN.
  return remote_client::CanConnect(s, Application != nullptr && Application->CanLAN());
}

std::string DiscoveryUI::UnavailableReason(const discovery::Service& s) const {
  if (Application == nullptr) {
    return remote_client::UnavailableReason(s, false, LanStatusText(false, ""),
                                            discovery::LocalRelease());
  }
  return remote_client::UnavailableReason(s, Application->CanLAN(), Application->LanStatus(),
                                          Application->Services().Release);
}

}  // namespace quarn::remote_client

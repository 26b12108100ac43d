#include "client/cmd/quarn-remote-client/discovery_view.h"

#include "client/cmd/quarn-remote-client/application.h"
#include "client/cmd/quarn-remote-client/computer_list.h"

namespace quarn::remote_client {

std::string ListingKey(const discovery::Service& s) {
  std::string key = s.Name;
  key.push_back('\0');
  key += s.RelayID;
  return key;
}

std::string StoreIdentity(const discovery::Service& s) { return computers::Identity(s.Name); }

void TaskCount::Add() {
  std::lock_guard lock(mu_);
  ++running_;
}

void TaskCount::Done() {
  std::lock_guard lock(mu_);
  if (--running_ <= 0) {
    running_ = 0;
    zero_.notify_all();
  }
}

void TaskCount::Wait() {
  std::unique_lock lock(mu_);
  zero_.wait(lock, [this] { return running_ == 0; });
}

DiscoveryUI::DiscoveryUI(ViewerApplication* application) : Application(application) {
  if (application == nullptr) return;
  const ViewerServices& services = application->Services();
  Browser = services.Browser;
  if (!Browser) {
    Err = services.BrowseError;
  } else if (services.BrowserError) {
    Err = services.BrowserError();
  }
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

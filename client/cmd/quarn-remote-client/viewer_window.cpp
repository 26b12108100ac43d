/*
 * Implements the window record that the application, a dial task and a window task share across
 * threads. Values passed between them sit behind mu_, and a Take call moves its value out under
 * the lock, so two callers cannot both get it. A window ends either by a close request, which its
 * own task carries out, or by cancelling its context.
 */
#include "client/cmd/quarn-remote-client/viewer_window.h"

#include <tuple>
#include <utility>

namespace quarn::remote_client {

base::Error NewExistingWindowError(const std::shared_ptr<ViewerWindow>& owner) {
  return base::Error::Typed(ExistingWindowError{owner});
}

ViewerWindow::ViewerWindow(std::shared_ptr<ToolkitWindow> window, ConnectionTarget target,
                           std::string manual, bool diagnostic, bool computers)
    : window_(std::move(window)),
      target_(std::move(target)),
      diagnostic_(diagnostic),
      computers_(computers),
      manual_(std::move(manual)) {
  // A fresh context, derived from no other: only Closed and the application
  // end it.
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
}

ViewerWindow::~ViewerWindow() { cancel_(); }

void ViewerWindow::RequestClose() {
  // The flag is set before the redraw is asked for, so the loop that Invalidate wakes already sees
  // it.
  close_requested_.store(true);
  if (window_) window_->Invalidate();
}

void ViewerWindow::MarkDisconnected() {
  std::lock_guard lock(mu_);
  connected_.store(false);
}

std::string ViewerWindow::TakeManual() {
  std::lock_guard lock(mu_);
  return std::exchange(manual_, {});
}

void ViewerWindow::SetHandover(Handover handover) {
  std::lock_guard lock(mu_);
  handover_ = std::move(handover);
}

std::optional<Handover> ViewerWindow::TakeHandover() {
  std::lock_guard lock(mu_);
  // Moving from the optional alone would leave it engaged with a moved-from value; the exchange
  // empties it.
  return std::exchange(handover_, std::nullopt);
}

std::string ViewerWindow::Peer() const {
  std::lock_guard lock(mu_);
  return peer_;
}

void ViewerWindow::SetPeer(std::string peer) {
  std::lock_guard lock(mu_);
  peer_ = std::move(peer);
}

void ViewerWindow::SetFocusTarget(const std::shared_ptr<ViewerWindow>& target) {
  std::lock_guard lock(mu_);
  focus_target_ = target;
}

std::shared_ptr<ViewerWindow> ViewerWindow::TakeFocusTarget() {
  std::lock_guard lock(mu_);
  // The weak pointer does not keep a waiting target alive. The result is null when no target was
  // set, it was already taken or its window is gone.
  return std::exchange(focus_target_, {}).lock();
}

void ViewerWindow::SetActivation(std::string token) {
  std::lock_guard lock(mu_);
  activation_ = std::move(token);
}

std::optional<std::string> ViewerWindow::TakeActivation() {
  std::lock_guard lock(mu_);
  return std::exchange(activation_, std::nullopt);
}

std::optional<preferences::RecentComputer> ViewerWindow::Recent() const {
  std::lock_guard lock(mu_);
  return recent_;
}

void ViewerWindow::SetRecent(preferences::RecentComputer recent) {
  std::lock_guard lock(mu_);
  recent_ = std::move(recent);
}

}  // namespace quarn::remote_client

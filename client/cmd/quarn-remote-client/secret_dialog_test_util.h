// A secret prompt as the viewer PIN's set-up asks it: two digit fields.
#pragma once

#include "client/cmd/quarn-remote-client/secret_dialog.h"

namespace quarn::remote_client::testing {

inline SecretPrompt PinLikePrompt() {
  SecretPrompt p;
  p.Title = "Viewer PIN";
  p.Heading = "Choose a viewer PIN";
  p.Label = "New PIN";
  p.RepeatLabel = "Repeat PIN";
  p.Mismatch = "The PINs do not match.";
  p.Submit = "Turn on";
  p.Cancel = "Cancel";
  p.Digits = true;
  return p;
}

}  // namespace quarn::remote_client::testing

// A viewer identity and the configuration of a login at the fake relay.
#pragma once

#include <string>

#include "internal/relay/endpoint.h"
#include "internal/relay/fake_viewer_relay.h"
#include "internal/relay/identity.h"
#include "internal/relay/viewer.h"
#include "internal/testkit/certs.h"

namespace quarn::relay::testing {

struct ViewerKey {
  testkit::Cert Cert = testkit::MakeCert({});
  relay::Identity ID = IdentityOf(Cert.Key.get(), {Cert.DER}).value();
};

inline ViewerConfig ConfigFor(const FakeViewerRelay& relay, const ViewerKey& key) {
  ViewerConfig c;
  c.Endpoint = ParseViewerString(relay.ViewerString()).value();
  c.Identity = key.ID;
  c.Name = "desk";
  return c;
}

}  // namespace quarn::relay::testing

// The broker process: one per profile, started in the background by a
// client, serving the profile's commands over HTTPS on 127.0.0.1 until it is
// stopped or has been idle for a while.
#pragma once

#include <string>

#include "cmd/quarn-remote-client-ai/broker.h"
#include "cmd/quarn-remote-client-ai/desktop.h"
#include "cmd/quarn-remote-client-ai/profile.h"
#include "cmd/quarn-remote-client-ai/update.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/stream.h"
#include "internal/base/tls.h"

namespace quarn::remote_client_ai {

// A new Ed25519 key and its self-signed server certificate, valid from a
// minute before `now` for a year, without names: clients check its pin.
base::Result<base::tls::KeyPair> NewBrokerCertificate(base::WallTime now);
// SHA-256 of the certificate's DER as 64 lower-case hexadecimal digits.
std::string BrokerPin(base::ByteView der);

struct BrokerSettings {
  base::Clock* Clock = nullptr;  // the real clock when null
  BrokerParts Parts;
  BrokerLimits Limits;
  // How connect opens desktops when Parts has no Connect.
  DesktopSettings Desktops;
  // How update runs when Parts has no RunUpdate; its route is the
  // desktops', its clock the broker's when it names none.
  UpdateSettings Update;
};

// The whole life of a broker. Another broker of the profile running already
// is success at once. broker.json is removed on every way out once written,
// before the profile lock is released.
base::Status RunBroker(const Profile& p, BrokerSettings settings = {});

}  // namespace quarn::remote_client_ai

// The relay route of a run: the computer of a relay pseudo-address through
// the viewer's saved relay logins, one login after the other.
#include <utility>

#include "internal/base/text.h"
#include "internal/discovery/service.h"
#include "internal/relay/link.h"
#include "internal/relay/pair.h"
#include "internal/relay/relay_state.h"
#include "internal/shellclient/shellclient_internal.h"

namespace quarn::shellclient::internal {

namespace {

// A relayed channel's refusal as the relay's sentence.
base::Error channelRefusal(const base::Error& err) {
  auto text = relay::ConnectMessage(err);
  if (!text) return err;
  if (err.As<relay::Error>()->Code == "unavailable") {
    return base::WrapAs(std::move(*text), base::Join({ErrNotAvailable, err}));
  }
  return base::WrapAs(std::move(*text), err);
}

}  // namespace

base::Result<Dialled> dialThroughRelay(const base::Context& ctx, const std::string& key,
                                       relay::ViewerConfig config, base::tls::KeyPair certificate,
                                       transport::DialOptions dial) {
  // 1. The login.
  auto viewer = relay::Login(ctx, std::move(config));
  if (!viewer) {
    if (auto interrupted = ctx.Err()) return base::Fail(*interrupted);
    return base::Fail(base::WrapAs(relay::LinkMessage(viewer.error()), viewer.error()));
  }
  std::shared_ptr<relay::Viewer> connection = std::move(*viewer);
  // 2. The certificate the relay issued for this login, when it builds.
  if (auto issued = connection->Current().TLS(certificate)) certificate = std::move(*issued);
  // 3. The pair; 4. the session over it.
  auto pair = std::make_shared<relay::Pair>(connection, key);
  auto close = [pair, connection] {
    pair->Close();
    connection->Close();
  };
  dial.Certificate = std::move(certificate);
  dial.CertificateFor = nullptr;
  dial.ExpectedKey = key;
  dial.Channel = [pair](const base::Context& c,
                        proto::ChannelRole role) -> base::Result<base::StreamPtr> {
    auto stream = pair->Channel(c, role == proto::ChannelRole::kVideo);
    if (!stream) return base::Fail(channelRefusal(stream.error()));
    return stream;
  };
  auto session = transport::Dial(ctx, std::move(dial));
  if (!session) {
    close();
    if (auto interrupted = ctx.Err()) return base::Fail(*interrupted);
    return base::Fail(session.error());
  }
  // 5. The pair and the connection live until the run ends.
  return Dialled{std::move(*session), close};
}

base::Result<Dialled> dialRelayTarget(const base::Context& ctx,
                                      const std::filesystem::path& directory,
                                      const Options& options, std::string_view user,
                                      const base::tls::KeyPair& identity,
                                      const base::tls::KeyPair& certificate,
                                      const transport::DialOptions& dial) {
  const std::string target(base::text::TrimSpace(options.Target));
  const std::string key = discovery::RelayKey(target).first;
  // 1. The saved logins; 2. the relay the address or the viewer names.
  QUARN_ASSIGN_OR_RETURN(relay::ViewerState saved, relay::LoadViewerState(directory));
  std::string relay_id = discovery::RelayVia(target);
  if (relay_id.empty()) relay_id = options.Relay;
  // 3. The logins at that relay, 4. in order, never two at once.
  QUARN_ASSIGN_OR_RETURN(std::vector<relay::ViewerConfig> logins,
                         saved.Logins(user, relay_id, identity));
  for (std::size_t i = 0; i < logins.size(); ++i) {
    auto dialled = dialThroughRelay(ctx, key, std::move(logins[i]), certificate, dial);
    if (dialled) return dialled;
    const bool last = i + 1 == logins.size();
    if (last || !base::Is(dialled.error(), ErrNotAvailable) || ctx.Done()) return dialled;
  }
  return base::Fail(relay::ErrNotLoggedInAtARelay);  // no login: Logins refused already
}

}  // namespace quarn::shellclient::internal

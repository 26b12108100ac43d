/*
 * Dials and closes the agent-update connection. DialUpdate turns down unfit options before it
 * opens a stream, then opens the companion stream if a channel hook is set, and the main stream
 * after it, both through one ChannelDialer. A stream leaves openUpdateStream either with its open
 * frame sent and its deadlines cleared, or closed.
 */
#include "internal/transport/update_conn.h"

#include <utility>

#include "internal/transport/channel_dialer.h"
#include "internal/updatewire/updatewire.h"

namespace quarn::transport {

base::Status UpdateConn::Close() {
  // The exchange lets exactly one caller through, even when two tasks close at once.
  if (closed_.exchange(true)) return base::Fail(base::ErrClosed);
  if (Companion) (void)Companion->Close();
  return Main->Close();
}

namespace {

// One stream of the update connection: the channel's stream and checks, then
// the open frame within the handshake deadline.
base::Result<base::StreamPtr> openUpdateStream(ChannelDialer& dialer, const base::Context& ctx,
                                               proto::ChannelRole role,
                                               const updatewire::Open& open) {
  QUARN_ASSIGN_OR_RETURN(base::StreamPtr stream, dialer.OpenStream(ctx, role, 0));
  base::Stream* conn = stream.get();
  base::Status st = base::Ok();
  {
    // Closing the stream when ctx is done ends a write that is still blocked. The inner scope
    // drops the guard before the stream is handed on, so that a later cancel does not close it.
    base::OnDoneGuard closer(ctx, [conn] { (void)conn->Close(); });
    st = updatewire::WriteJSON(*stream, updatewire::kOpen, open);
  }
  if (!st) {
    (void)stream->Close();
    return base::Fail(st.error());
  }
  stream->SetDeadline(std::nullopt);
  return stream;
}

}  // namespace

base::Result<std::unique_ptr<UpdateConn>> DialUpdate(const base::Context& ctx,
                                                     std::string_view request,
                                                     DialOptions options) {
  if (options.HomeError) return base::Fail(*options.HomeError);
  // Updates only go to an agent whose key was checked.
  const bool checked = options.Pins || !options.ExpectedKey.empty() ||
                       (options.HomeGroup && !options.ConfirmFirstUse);
  if (options.DebugNoTLS || !checked) {
    return base::Fail("the update channel requires TLS and a fingerprint store");
  }
  // Read before the options are moved into the dialer on the next line.
  const bool relayed = static_cast<bool>(options.Channel);
  ChannelDialer dialer(std::move(options), std::string(kUpdateProtocol));

  base::StreamPtr companion;
  if (relayed) {
    // A failure here returns at once, with no main stream opened.
    QUARN_ASSIGN_OR_RETURN(companion, openUpdateStream(dialer, ctx, proto::ChannelRole::kVideo,
                                                       {.Role = "companion", .Request = ""}));
  }
  auto main = openUpdateStream(dialer, ctx, proto::ChannelRole::kControl,
                               {.Role = "main", .Request = std::string(request)});
  if (!main) {
    if (companion) (void)companion->Close();
    return base::Fail(main.error());
  }
  return std::make_unique<UpdateConn>(std::move(*main), std::move(companion), dialer.RecordedKey());
}

}  // namespace quarn::transport

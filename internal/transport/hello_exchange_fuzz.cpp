// What an agent answers before a channel is accepted comes from the network:
// the start-up reader and the hello checks must refuse anything malformed
// without crashing, over a video and then a control channel of one session.
#include <cstddef>
#include <cstdint>

#include "internal/testkit/memory_stream.h"
#include "internal/transport/channel_dialer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarn;
  if (size == 0) return 0;
  // The first byte splits the rest between the two channels.
  const std::size_t cut = std::min<std::size_t>(data[0], size - 1);
  const base::Bytes video(data + 1, data + 1 + cut);
  const base::Bytes control(data + 1 + cut, data + size);

  transport::DialOptions options;
  options.DebugNoTLS = true;
  transport::ChannelDialer dialer(options, transport::SessionProtocol());
  const transport::SessionID id{};  // the agent can echo an all-zero identifier
  transport::Peer v(std::make_unique<testkit::MemoryStream>(video));
  if (dialer.HelloExchange(v, proto::ChannelRole::kVideo, id)) {
    transport::Peer c(std::make_unique<testkit::MemoryStream>(control));
    (void)dialer.HelloExchange(c, proto::ChannelRole::kControl, id);
  }
  return 0;
}

// The broker over real TLS on the loopback interface: its file, its
// certificate, its envelope and refusals, its end, and the client's call.
#include "cmd/quarn-remote-client-ai/broker_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "cmd/quarn-remote-client-ai/broker_client.h"
#include "cmd/quarn-remote-client-ai/broker_test_util.h"
#include "cmd/quarn-remote-client-ai/loopback_http.h"
#include "cmd/quarn-remote-client-ai/profile_test_util.h"
#include "internal/base/files.h"
#include "internal/base/tls.h"
#include "internal/base/x509.h"

namespace quarn::remote_client_ai {
namespace {

using namespace std::chrono_literals;

// A TLS connection to a loopback port that accepts the one certificate with
// this pin, and remembers the chain it saw.
base::Result<std::unique_ptr<base::tls::TLSStream>> dialPinned(const std::string& address,
                                                               const std::string& pin,
                                                               base::tls::Chain* seen = nullptr) {
  QUARN_ASSIGN_OR_RETURN(auto raw, base::DialTCP(base::Context::Background(), address));
  base::tls::ClientConfig config;
  // The chain is stored before the pin is checked, so the caller also sees a chain that is
  // refused.
  config.VerifyPeer = [&](const base::tls::Chain& chain) -> base::Status {
    if (seen) *seen = chain;
    if (chain.size() != 1 || base::x509::Sha256Hex(chain[0]) != pin) return base::Fail("pin");
    return base::Ok();
  };
  return base::tls::Client(base::Context::Background(), std::move(raw), config);
}

// True when a TLS 1.2 client completes a handshake with the port.
bool tls12Handshakes(std::uint16_t port) {
  // Uses OpenSSL directly to cap the version at 1.2. A client context does not verify the peer by
  // default, so the self-signed certificate is not what makes this handshake fail.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL* ssl = SSL_new(ctx);
  // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and it is
  // closed by hand below.
  SSL_set_fd(ssl, fd);
  const bool ok = SSL_connect(ssl) == 1;
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return ok;
}

// Gives each test an opened profile and, on request, a real broker on a thread of its own.
// startBroker fills address_ from broker.json, and exchange and post use it to build raw requests.
class BrokerServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = OpenProfile("default");
    ASSERT_TRUE(p);
    profile_ = *p;
  }
  void TearDown() override {
    // Tests that joined the broker themselves skip this. The join must happen here, because the
    // broker's thread writes ended_, which is destroyed before broker_.
    if (broker_.joinable()) {
      (void)Call(base::Context::Background(), profile_, Request{.Operation = "stop"});
      broker_.join();
    }
  }

  // Runs a broker on a thread and waits for its broker.json.
  void startBroker(BrokerSettings settings = {}) {
    // Settings are copied into the thread, but what they point to or capture by reference, such as
    // a fake clock, must outlive the broker.
    broker_ = std::jthread([this, settings] { ended_ = RunBroker(profile_, settings); });
    // Waits about 4 s at most, 2000 rounds of 2 ms. The file appears only once the port is
    // listening, so its presence is enough to connect.
    for (int i = 0; i < 2000 && !fs::exists(brokerFile()); ++i) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(ReadProfileJSON(profile_, kBrokerFile, address_));
  }
  fs::path brokerFile() const { return profile_.Dir / kBrokerFile; }

  // One request of our own making, and the broker's reply.
  HTTPReply exchange(const std::string& request) {
    // Each request needs a fresh connection, since the broker closes it after one reply.
    auto conn = dialPinned(address_.Address, address_.Pin);
    EXPECT_TRUE(conn);
    if (!conn) return {};
    EXPECT_TRUE(base::WriteAll(**conn, base::AsBytes(request)));
    auto reply = ReadHTTPReply(**conn, 1 << 20);
    EXPECT_TRUE(reply) << reply.error().Message();
    return reply ? *reply : HTTPReply{};
  }
  // Builds a correct request by default, so that a test changes just the part it is about. A
  // header given in extra replaces the default Authorization or Content-Type instead of appearing
  // twice; Content-Length always fits the body.
  std::string post(const std::string& body, const std::string& host = "",
                   const std::string& extra = "", const std::string& method = "POST",
                   const std::string& path = "/command/48") {
    std::string head = method + " " + path +
                       " HTTP/1.1\r\nHost: " + (host.empty() ? address_.Address : host) + "\r\n" +
                       extra;
    if (extra.find("Authorization") == std::string::npos) {
      head += "Authorization: Bearer " + address_.Token + "\r\n";
    }
    if (extra.find("Content-Type") == std::string::npos) {
      head += "Content-Type: application/json\r\n";
    }
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // Declared first, so it is in place before SetUp opens the profile and is destroyed after the
  // other members.
  testing::PrivateHome home_;
  Profile profile_;
  BrokerAddress address_;
  std::jthread broker_;
  // Written by the broker's thread, so tests read it only after joining broker_.
  base::Status ended_ = base::Ok();
};

TEST_F(BrokerServerTest, PublishesItsAddressTokenAndPinAndSpeaksOnlyTLS13) {
  startBroker();
  // The file holds the token, so only its owner may read or write it.
  EXPECT_EQ(*base::files::Mode(brokerFile()), 0600u);
  EXPECT_TRUE(std::regex_match(address_.Address, std::regex(R"(127\.0\.0\.1:[0-9]+)")));
  EXPECT_TRUE(std::regex_match(address_.Token, std::regex("[0-9a-f]{64}")));
  EXPECT_TRUE(std::regex_match(address_.Pin, std::regex("[0-9a-f]{64}")));

  base::tls::Chain chain;
  ASSERT_TRUE(dialPinned(address_.Address, address_.Pin, &chain));
  ASSERT_EQ(chain.size(), 1u);
  auto cert = base::x509::ParseCertificate(chain[0]);
  ASSERT_TRUE(cert);
  EXPECT_EQ(EVP_PKEY_id(X509_get0_pubkey(cert->get())), EVP_PKEY_ED25519);
  // Equality, not a bit test: server authentication must be the only extended usage.
  EXPECT_EQ(X509_get_extended_key_usage(cert->get()), static_cast<std::uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert->get())), 0);
  const auto now = std::chrono::system_clock::now();
  // The certificate was made a little before now was read, and its times hold whole seconds, hence
  // the 10 s of tolerance.
  EXPECT_LT(std::chrono::abs(base::x509::NotBefore(cert->get()) - (now - 60s)), 10s);
  EXPECT_LT(std::chrono::abs(base::x509::NotAfter(cert->get()) - base::x509::AddYears(now, 1)),
            10s);

  const auto port = static_cast<std::uint16_t>(std::stoi(address_.Address.substr(10)));
  EXPECT_FALSE(tls12Handshakes(port));

  // A second broker of the profile leaves at once; the first serves on.
  EXPECT_TRUE(RunBroker(profile_));
  // Answers only if the second RunBroker left broker.json and its token alone. It returns at the
  // lock, before the guard that removes the file exists.
  EXPECT_TRUE(Call(base::Context::Background(), profile_, Request{.Operation = "ping"}));
}

TEST_F(BrokerServerTest, AnswersInItsEnvelopeAndRefusesWhatIsNotOurs) {
  startBroker();
  HTTPReply ping = exchange(post(R"({"Operation":"ping"})"));
  EXPECT_EQ(ping.Status, 200u);
  EXPECT_EQ(ping.ContentType, "application/json");
  // Compared byte for byte, with the final newline: an empty Shell is null, and the empty error
  // and output do not appear.
  EXPECT_EQ(ping.Body,
            R"({"Response":{"status":"ok","exit_code":0},"Line":"","Gateway":"","Shell":null})"
            "\n");

  const std::string ping_body = R"({"Operation":"ping"})";
  // As long as a real token, so the refusal comes from comparing the contents and not from the
  // length.
  const std::string wrong_token(64, '0');
  // Each case departs from a valid request in one respect, so each 403 shows that its own check
  // works. The first is written out by hand because post would add the missing header; its length
  // of 20 is that of ping_body.
  struct Case {
    const char* Name;
    std::string Request;
  } forbidden[] = {
      {"no Authorization", "POST /command/48 HTTP/1.1\r\nHost: " + address_.Address +
                               "\r\nContent-Type: application/json\r\nContent-Length: 20\r\n\r\n" +
                               ping_body},
      {"a wrong token", post(ping_body, "", "Authorization: Bearer " + wrong_token + "\r\n")},
      {"the token without Bearer",
       post(ping_body, "", "Authorization: " + address_.Token + "\r\n")},
      {"a charset", post(ping_body, "", "Content-Type: application/json; charset=utf-8\r\n")},
      {"Host localhost",
       post(ping_body, "localhost:" + address_.Address.substr(address_.Address.find(':') + 1))},
      {"GET", post(ping_body, "", "", "GET")},
      {"another path", post(ping_body, "", "", "POST", "/command/47")},
  };
  for (const auto& c : forbidden) {
    SCOPED_TRACE(c.Name);
    HTTPReply r = exchange(c.Request);
    EXPECT_EQ(r.Status, 403u);
    EXPECT_EQ(r.Body, "Forbidden.\n");
  }
  // A header over 8 KiB gets no answer.
  {
    auto conn = dialPinned(address_.Address, address_.Pin);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(base::WriteAll(
        **conn, base::AsBytes(post(ping_body, "", "X-Long: " + std::string(8192, 'x') + "\r\n"))));
    // The head cannot be read within its limit, so serveRequest returns without writing and the
    // client sees the connection end.
    EXPECT_FALSE(ReadHTTPReply(**conn, 1 << 20));
  }
  // A body over 512 KiB is refused however well it reads, and the refusal
  // reaches a client that is still sending it.
  for (std::size_t size : {std::size_t{600} << 10, std::size_t{2} << 20}) {
    // The padding is size less the opening text and the two closing characters, so the body is
    // exactly size bytes of valid JSON and only its length can be the reason for the refusal.
    const std::string text = R"({"Operation":"ping","Text":")";
    HTTPReply big = exchange(post(text + std::string(size - text.size() - 2, 'a') + "\"}"));
    EXPECT_EQ(big.Status, 400u) << size;
    EXPECT_EQ(big.Body, "Invalid request.\n") << size;
  }
  const std::string text = R"({"Operation":"ping","Text":")";
  // Exactly at the limit, which is still accepted.
  const std::string just = text + std::string(kMaxBrokerRequest - text.size() - 2, 'a') + "\"}";
  EXPECT_EQ(exchange(post(just)).Status, 200u);
  // Here the text alone fills the limit, so the JSON around it takes the body over. Call turns the
  // broker's refusal into its own message.
  auto too_long = Call(base::Context::Background(), profile_,
                       Request{.Operation = "ping", .Text = std::string(kMaxBrokerRequest, 'a')});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().Message(), "local AI broker refused the request");
  // JSON that stops in the middle gets the same reply as a body that is too long.
  EXPECT_EQ(exchange(post("{\"Operation\":")).Body, "Invalid request.\n");

  // An unknown operation is a valid request, so it gets a 200 and the error sits inside the
  // envelope.
  HTTPReply unknown = exchange(post(R"({"Operation":"slides-next"})"));
  EXPECT_EQ(unknown.Status, 200u);
  EXPECT_EQ(
      unknown.Body,
      R"({"Response":{"status":"error","exit_code":1,"error":"unknown AI command"},"Line":"","Gateway":"","Shell":null})"
      "\n");
  // Nothing so far has been logged: neither the pings, nor the refused requests, nor the unknown
  // command.
  EXPECT_FALSE(fs::exists(profile_.Work / "actions.log"));

  // A dispatched command is logged and its line comes back.
  auto shot = Call(base::Context::Background(), profile_, Request{.Operation = "shot"});
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->Error, "there is no running AI session");
  // The whole file equals this one line, so the command was logged once and Call returned the very
  // line written.
  EXPECT_EQ(*base::files::ReadFile(profile_.Work / "actions.log"), shot->Line + "\n");
}

TEST_F(BrokerServerTest, StopAnswersThenTheBrokerEndsAndLetsGo) {
  startBroker();
  // The reply has to arrive although the command ends the broker, which cancels itself only after
  // answering.
  auto stop = Call(base::Context::Background(), profile_, Request{.Operation = "stop"});
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->Status, "ok");
  broker_.join();
  EXPECT_TRUE(ended_);
  EXPECT_FALSE(fs::exists(brokerFile()));
  // Succeeds only if the broker released the profile's lock when it returned.
  EXPECT_TRUE(LockProfile(profile_.Dir / "profile.lock"));
  auto after = Call(base::Context::Background(), profile_, Request{.Operation = "ping"});
  // With broker.json gone, a call finds no session.
  EXPECT_TRUE(base::Is(after.error(), ErrNoSession));
}

TEST_F(BrokerServerTest, AnIdleBrokerEndsByItself) {
  base::FakeClock clock;
  startBroker(BrokerSettings{.Clock = &clock});
  // Thirty steps of one second make up the idle time. Waiting for the sleeper before each step
  // makes sure the reaper has gone back to sleep, so no step passes unnoticed.
  for (int i = 0; i < 30 && broker_.joinable(); ++i) {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(1s);
  }
  // Returns only if the broker ended by itself, as nothing here sends stop.
  broker_.join();
  EXPECT_TRUE(ended_);
  EXPECT_FALSE(fs::exists(brokerFile()));
}

TEST_F(BrokerServerTest, TheIdleTimeCountsFromTheLastCommandsEnd) {
  base::FakeClock clock;
  BrokerSettings settings{.Clock = &clock};
  settings.Parts.ListComputers = [](const base::Context&, const Request&) {
    return Response{.Status = "ok"};
  };
  startBroker(settings);
  // Moves the clock on by whole ticks, each once the reaper is done with the
  // last; returns early once it no longer sleeps.
  auto ticks = [&](int n) {
    for (int i = 0; i < n; ++i) {
      if (!clock.WaitForSleepers(1)) return;
      clock.Advance(1s);
    }
  };
  // Leaves the broker 5 s short of its idle limit when the command arrives.
  ticks(25);
  // Served whole while the reaper sleeps: no pass sees it in progress.
  auto r = Call(base::Context::Background(), profile_, Request{.Operation = "computers"});
  ASSERT_TRUE(r) << r.error().Message();
  // The clock now stands 54 s after the start but 29 s after the command. A broker counting from
  // its start would have ended 5 ticks into this.
  ticks(29);
  ASSERT_TRUE(clock.WaitForSleepers(1)) << "ended within 30 s of the command";
  EXPECT_TRUE(fs::exists(brokerFile())) << "ended within 30 s of the command";
  // It ends 30 s after the server is done with the connection, which can be
  // after the clock has moved on: the call returns with the reply read.
  for (int i = 0; i < 40 && fs::exists(brokerFile()); ++i) {
    // Each round moves the clock one second and then gives the broker 50 ms of real time to remove
    // its file, for up to 40 rounds.
    ticks(1);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(fs::exists(brokerFile()));
  broker_.join();
  EXPECT_TRUE(ended_);
}

TEST_F(BrokerServerTest, AClientThatGoesAwayEndsItsCommandsContext) {
  // With room for one value each, the handler can signal without waiting for the test to receive.
  base::Chan<bool> entered{1}, saw_end{1};
  BrokerSettings settings;
  settings.Parts.ListComputers = [&](const base::Context& ctx, const Request&) {
    (void)entered.TrySend(true);
    // Returns only when the request's context ends, so reaching the next send proves that the
    // client's leaving was passed on to the command.
    ctx.Wait();
    (void)saw_end.TrySend(true);
    return Response{.Status = "ok"};
  };
  startBroker(settings);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Holds an error until the call's thread stores its result; it is read only after that thread is
  // joined.
  base::Result<Response> r = base::Fail("not yet");
  std::jthread call([&, c = ctx] { r = Call(c, profile_, Request{.Operation = "computers"}); });
  // Cancelling before the handler runs could end the call while it is still connecting, and the
  // broker would have no command to end.
  ASSERT_TRUE(entered.RecvFor(base::Context::Background(), 10s));
  cancel();
  call.join();
  EXPECT_EQ(r.error().Message(), "context canceled");
  // The broker notices the closed connection on its own threads, possibly after Call has returned,
  // so this waits instead of checking once.
  EXPECT_TRUE(saw_end.RecvFor(base::Context::Background(), 10s));
}

TEST_F(BrokerServerTest, CallChecksTheFileAndThePinBeforeSendingAnything) {
  const std::string token(64, 'a'), pin(64, 'b');
  const Request shot{.Operation = "shot"};
  for (const BrokerAddress& bad :
       {BrokerAddress{"localhost:4000", token, pin}, BrokerAddress{"127.0.0.1", token, pin},
        BrokerAddress{"127.0.0.1:4000", token.substr(1), pin},
        BrokerAddress{"127.0.0.1:4000", token, pin + "0"}}) {
    ASSERT_TRUE(SaveProfileJSON(profile_, kBrokerFile, bad));
    auto r = Call(base::Context::Background(), profile_, shot);
    EXPECT_EQ(r.error().Message(), "invalid local broker address") << bad.Address;
  }

  // Nothing listening.
  std::string free_address;
  {
    // The listener goes at the end of this block, which leaves a port number with nothing
    // listening on it.
    auto l = base::ListenTCP("127.0.0.1", 0);
    free_address = "127.0.0.1:" + std::to_string((*l)->Port());
  }
  ASSERT_TRUE(SaveProfileJSON(profile_, kBrokerFile, BrokerAddress{free_address, token, pin}));
  // Neither call waits out the connect or handshake limit (10 s in tests).
  std::chrono::steady_clock::duration took{};
  // Adds the time of both calls to took, so the check at the end covers them together.
  auto timed = [&] {
    const auto start = std::chrono::steady_clock::now();
    auto r = Call(base::Context::Background(), profile_, shot);
    took += std::chrono::steady_clock::now() - start;
    return r;
  };
  EXPECT_TRUE(base::Is(timed().error(), ErrNoSession));

  // Another certificate on the port: the handshake fails before a request.
  std::atomic<bool> got_request{false};
  testing::PinnedServer other([&](base::tls::TLSStream& conn) {
    std::array<std::uint8_t, 1> b{};
    got_request = conn.Read(b).has_value();
  });
  // The address is right, but the pin is not that of the server's certificate.
  ASSERT_TRUE(SaveProfileJSON(profile_, kBrokerFile, BrokerAddress{other.Address(), token, pin}));
  EXPECT_TRUE(base::Is(timed().error(), ErrNoSession));
  // The handler must be over before the flag is checked, or a late read could be missed.
  other.Join();
  EXPECT_FALSE(got_request);
  EXPECT_LT(took, 5s);
}

// A listener that never answers the handshake is no broker once the second
// the handshake may take has passed.
TEST_F(BrokerServerTest, ASilentListenerIsNoBrokerAfterTheHandshakeLimit) {
  ::unsetenv("QUARN_TEST_BROKER_LIMIT_MS");  // the user's limit, not the tests'
  // Accept is never called. The system still completes the TCP connection from the backlog, so
  // connecting works and the client waits in the handshake.
  auto silent = base::ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(silent);
  ASSERT_TRUE(SaveProfileJSON(profile_, kBrokerFile,
                              BrokerAddress{"127.0.0.1:" + std::to_string((*silent)->Port()),
                                            std::string(64, 'a'), std::string(64, 'b')}));
  const auto start = std::chrono::steady_clock::now();
  auto r = Call(base::Context::Background(), profile_, Request{.Operation = "shot"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrNoSession)) << r.error().Message();
  // The lower bound shows that the call waited for the handshake limit and did not fail at once
  // for another reason.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 5s);
}

TEST_F(BrokerServerTest, CallSendsTheEnvelopeAndReadsWithinTheReplyLimit) {
  const std::string token(64, 'a');
  // Replies with output of `size` bytes, in Response for ordinary
  // operations and in Shell for run.
  const auto serve_output = [&](std::size_t size, HTTPRequestHead* head, std::string* body) {
    // Copies the pointers head and body, not what they point to, so those variables must outlive
    // the server; they are declared outside the blocks below.
    return [=](base::tls::TLSStream& conn) {
      HTTPRequestReader reader(conn);
      *head = reader.ReadHead().value();
      *body = reader.ReadBody(kMaxBrokerRequest).value();
      BrokerReply reply{.Response = {.Status = "ok"}, .Line = "the line", .Gateway = "gw:1"};
      // Tells a run request by its quoted operation name in the raw JSON, and puts the output
      // where the real broker would.
      if (body->find("\"run\"") != std::string::npos) {
        reply.Shell.assign(size, 'x');
      } else {
        reply.Response.Output.assign(size, 'x');
      }
      (void)WriteHTTPReply(conn, {.Status = 200,
                                  .ContentType = "application/json",
                                  .Body = base::json::Encode(reply) + "\n"});
    };
  };
  HTTPRequestHead head;
  std::string body;
  {
    testing::PinnedServer server(serve_output(100, &head, &body));
    ASSERT_TRUE(SaveProfileJSON(profile_, kBrokerFile,
                                BrokerAddress{server.Address(), token, server.Pin()}));
    Request req{.Operation = "status", .Target = "PC1"};
    auto r = Call(base::Context::Background(), profile_, req);
    ASSERT_TRUE(r) << r.error().Message();
    // Line and Gateway come from the envelope around Response, and Call copies them into the
    // response it returns.
    EXPECT_EQ(r->Output, std::string(100, 'x'));
    EXPECT_EQ(r->Line, "the line");
    EXPECT_EQ(r->Gateway, "gw:1");
    EXPECT_EQ(head.Method, "POST");
    EXPECT_EQ(head.Target, "/command/48");
    EXPECT_EQ(head.Host, server.Address());
    EXPECT_EQ(head.ContentType, "application/json");
    EXPECT_EQ(head.Authorization, "Bearer " + token);
    // The body is the encoded request and nothing more, without a final newline.
    EXPECT_EQ(body, base::json::Encode(req));
  }
  {
    // The output alone is as long as the limit, so with the JSON around it the reply is over it
    // and the call must fail.
    testing::PinnedServer server(serve_output(kMaxBrokerReply, &head, &body));
    ASSERT_TRUE(SaveProfileJSON(profile_, kBrokerFile,
                                BrokerAddress{server.Address(), token, server.Pin()}));
    auto r = Call(base::Context::Background(), profile_, Request{.Operation = "shot"});
    EXPECT_FALSE(r);
  }
  {
    // 16 MiB of shell output arrive whole.
    testing::PinnedServer server(serve_output(16 << 20, &head, &body));
    ASSERT_TRUE(SaveProfileJSON(profile_, kBrokerFile,
                                BrokerAddress{server.Address(), token, server.Pin()}));
    auto r = Call(base::Context::Background(), profile_, Request{.Operation = "run", .Text = "ls"});
    ASSERT_TRUE(r) << r.error().Message();
    // The server sent these bytes in Shell, so finding them in Output shows that Call undoes the
    // broker's move.
    EXPECT_EQ(r->Output.size(), 16u << 20);
  }
  {
    testing::PinnedServer server([](base::tls::TLSStream& conn) {
      HTTPRequestReader reader(conn);
      (void)reader.ReadHead();
      (void)WriteHTTPReply(conn, {.Status = 403, .Body = "Forbidden.\n"});
    });
    ASSERT_TRUE(SaveProfileJSON(profile_, kBrokerFile,
                                BrokerAddress{server.Address(), token, server.Pin()}));
    auto r = Call(base::Context::Background(), profile_, Request{.Operation = "shot"});
    // The same message as for the 400 above: the caller does not learn which refusal it was.
    EXPECT_EQ(r.error().Message(), "local AI broker refused the request");
  }
}

}  // namespace
}  // namespace quarn::remote_client_ai

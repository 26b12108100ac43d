/*
 * Tests the gate against a scripted relay and user, and the console reader against a real
 * pseudo-terminal. Fixture wires both scripts into a Gate: a test sets State and Typed, calls
 * Check, Set or Dial, and then looks at the error, the prompt count and Unlocked. The console
 * tests run consoleSecret on a second thread, wait for its prompt on a pipe, and only then type
 * keys or cancel. Password files go to a temporary directory, so the real write and read paths are
 * exercised.
 */
#include "internal/lanaccess/gate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/lanaccess/gate_internal.h"
#include "internal/lanaccess/gate_test_util.h"
#include "internal/relay/link.h"
#include "internal/relay/relay_state.h"
#include "internal/testkit/certs.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::lanaccess {
namespace {

namespace files = base::files;
using namespace std::chrono_literals;

// The first two are answers from the relay and differ in LANAccess. The other two are errors, of
// which only kUnreachable may lead to the offline password.
enum class Relay { kGrants, kRefuses, kUnreachable, kBroken };

const std::string kPassword = "correct horse battery";

// A gate whose relay and user are scripted.
struct Fixture {
  // Members are built in this order and destroyed in reverse, so the round count is in place
  // before the gate exists and outlasts it.
  PasswordRounds Rounds{kTestIterations};
  testkit::TempDir Dir;
  // State and Prompts are atomic because the callbacks below use them from several threads in
  // ConcurrentChecksPromptOnce. Typed is a plain string, so change it only while no check is
  // running.
  std::atomic<Relay> State{Relay::kGrants};
  std::atomic<int> Prompts{0};
  std::string Typed = kPassword;
  Gate G;

  explicit Fixture(bool admin = true) {
    G.Directory = Dir.Path().string();
    G.Admin = admin;
    // Both callbacks capture this, so the fixture has to stay at one address for as long as its
    // gate is used.
    G.Policy = [this](const base::Context&) -> base::Result<relay::Credentials> {
      switch (State.load()) {
        case Relay::kGrants:
          return relay::Credentials{.Email = "user@example.com", .LANAccess = true};
        case Relay::kRefuses:
          return relay::Credentials{.Email = "user@example.com", .LANAccess = false};
        case Relay::kUnreachable:
          return base::Fail(base::WrapAs("relay is unreachable: dial tcp: connection refused",
                                         relay::ErrUnreachable));
        // Leaves the switch for the return below, an error that does not match ErrUnreachable.
        case Relay::kBroken:
          break;
      }
      return base::Fail("relay refused: denied");
    };
    G.Prompt = [this](const base::Context&) -> base::Result<std::string> {
      ++Prompts;
      return Typed;
    };
  }

  base::Status Check() { return G.Check(base::Context::Background()); }
  base::Status Set(std::string_view password) {
    return G.SetPassword(base::Context::Background(), password);
  }
};

TEST(LANGateTest, RelayAnswers) {
  Fixture f;
  EXPECT_TRUE(f.Check());
  f.State = Relay::kRefuses;
  auto refused = f.Check();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrNeedLANAccess));
  EXPECT_EQ(refused.error().Message(), "Sign in with LAN access to connect");

  // Admin is true here, yet an error other than ErrUnreachable must not lead to a prompt; the
  // policy's text is appended after a colon.
  f.State = Relay::kBroken;
  auto broken = f.Check();
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Is(ErrNeedLANAccess));
  EXPECT_EQ(broken.error().Message(), "Sign in with LAN access to connect: relay refused: denied");
  EXPECT_EQ(f.Prompts, 0);

  // A gate without a Policy refuses instead of allowing by default.
  Gate none;
  EXPECT_TRUE(none.Check(base::Context::Background()).error().Is(ErrNeedLANAccess));
}

// The viewer's gate over a saved login whose relay cannot be reached.
TEST(LANGateTest, UnreachableRelayWithoutAdmin) {
  testkit::TempDir dir;
  // Port 0 lets the system pick a free port. The listener goes out of scope with the block, which
  // leaves a port number with nobody listening on it.
  std::uint16_t closed = 0;
  {
    auto listener = base::ListenTCP("127.0.0.1", 0).value();
    closed = listener->Port();
  }
  relay::ViewerState saved;
  saved.Relay = "127.0.0.1:" + std::to_string(closed) + "#" + std::string(64, 'a');
  saved.Email = "user@example.com";
  saved.Certificate = {1};
  ASSERT_TRUE(files::WriteAtomic(dir / relay::kRelayStateFile, base::json::Encode(saved)));
  testkit::Cert cert = testkit::MakeCert({});
  base::tls::KeyPair identity(cert.X509.get(), cert.Key.get());

  // Admin keeps its default of false, so the unreachable relay ends in a refusal and no password
  // file is looked for.
  Gate g;
  g.Directory = dir.Path().string();
  g.Policy = [&](const base::Context& ctx) {
    return relay::SavedPolicy(ctx, dir.Path(), identity);
  };
  auto st = g.Check(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNeedLANAccess));
  EXPECT_FALSE(st.error().Is(relay::ErrUnreachable));  // quoted, not wrapped
  EXPECT_TRUE(st.error().Message().starts_with(
      "Sign in with LAN access to connect: relay is unreachable: "))
      << st.error().Message();
}

TEST(LANGateTest, OfflinePasswordStandsInForAnUnreachableRelay) {
  Fixture f;
  f.State = Relay::kUnreachable;
  // The file is loaded before the prompt, so a missing password is reported without asking for
  // one.
  auto unset = f.Check();
  ASSERT_FALSE(unset);
  EXPECT_TRUE(unset.error().Is(ErrNotConfigured));
  EXPECT_EQ(f.Prompts, 0);
  // Only while the relay grants LAN access can a password be set.
  EXPECT_TRUE(f.Set(kPassword).error().Is(ErrNeedLANAccess));

  f.State = Relay::kGrants;
  ASSERT_TRUE(f.Set(kPassword));
  EXPECT_EQ(files::Mode(f.Dir / kAdminFile).value_or(0), 0600u);
  auto text = files::ReadFile(f.Dir / kAdminFile).value_or("");
  // The salt comes first because kJsonFields lists it first.
  EXPECT_TRUE(text.starts_with(R"({"salt":")")) << text;
  EXPECT_EQ(text.find(kPassword), std::string::npos);

  f.State = Relay::kUnreachable;
  f.Typed = "wrong password!";
  EXPECT_TRUE(f.Check().error().Is(ErrWrongPassword));
  EXPECT_FALSE(f.G.Unlocked());
  f.Typed = "";
  EXPECT_TRUE(f.Check().error().Is(ErrOfflineCanceled));
  f.Typed = kPassword;
  EXPECT_TRUE(f.Check());
  EXPECT_TRUE(f.G.Unlocked());
  // The wrong, the empty and the right password took one prompt each.
  EXPECT_EQ(f.Prompts, 3);
  EXPECT_TRUE(f.Check());  // no prompt while unlocked
  EXPECT_EQ(f.Prompts, 3);

  // A refusal is still an answer, so it clears unlocked_, and the next outage has to prompt a
  // fourth time.
  f.State = Relay::kRefuses;  // the relay answers again
  EXPECT_TRUE(f.Check().error().Is(ErrNeedLANAccess));
  EXPECT_FALSE(f.G.Unlocked());
  f.State = Relay::kUnreachable;
  EXPECT_TRUE(f.Check());
  EXPECT_EQ(f.Prompts, 4);

  // Not in administrator mode the password is never asked for.
  f.G.Admin = false;
  // The gate was unlocked a moment ago, but Check tests Admin before unlocked_, so it refuses and
  // clears the flag as well.
  auto plain = f.Check();
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message(),
            "Sign in with LAN access to connect: relay is unreachable: dial tcp: connection "
            "refused");
  EXPECT_FALSE(f.G.Unlocked());
}

TEST(LANGateTest, ConcurrentChecksPromptOnce) {
  Fixture f;
  ASSERT_TRUE(f.Set(kPassword));
  f.State = Relay::kUnreachable;
  std::vector<std::future<base::Status>> checks;
  for (int i = 0; i < 4; ++i) {
    // All four threads find the relay unreachable. One takes the mutex first, prompts and unlocks;
    // the other three then see unlocked_ set, so the count stays at 1.
    checks.push_back(std::async(std::launch::async, [&] { return f.Check(); }));
  }
  for (auto& c : checks) EXPECT_TRUE(c.get());
  EXPECT_EQ(f.Prompts, 1);
}

// The prompt's own failure is never passed on, and a gate without a prompt
// cannot be unlocked.
TEST(LANGateTest, APromptThatFailsCancels) {
  Fixture f;
  // A valid file is needed first, since Check would otherwise stop at ErrNotConfigured and never
  // reach the prompt.
  ASSERT_TRUE(f.Set(kPassword));
  f.State = Relay::kUnreachable;
  f.G.Prompt = [](const base::Context&) -> base::Result<std::string> {
    return base::Fail(ErrNoConsole);
  };
  auto failed = f.Check();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(ErrOfflineCanceled));
  EXPECT_FALSE(failed.error().Is(ErrNoConsole));
  f.G.Prompt = nullptr;
  EXPECT_TRUE(f.Check().error().Is(ErrOfflineCanceled));
  EXPECT_FALSE(f.G.Unlocked());
}

TEST(LANGateTest, BrokenPasswordFiles) {
  Fixture f;
  f.State = Relay::kUnreachable;
  std::string salt15 = base::Base64Encode(base::Bytes(15, 1));
  std::string salt16 = base::Base64Encode(base::Bytes(16, 1));
  std::string hash = base::Base64Encode(base::Bytes(32, 2));
  // In order: a salt one byte short, a hash of 16 bytes instead of 32, text that is not JSON, and
  // a correct record padded beyond the size limit.
  for (const std::string& bad : {
           R"({"salt":")" + salt15 + R"(","hash":")" + hash + R"("})",
           R"({"salt":")" + salt16 + R"(","hash":")" + salt16 + R"("})",
           std::string("{not json"),
           R"({"salt":")" + salt16 + R"(","hash":")" + hash + R"("})" + std::string(4097, ' '),
       }) {
    // Cuts the padded record to 4,097 bytes, one more than kMaxAdminFile, so it fails for its size
    // alone. The shorter texts are unchanged.
    ASSERT_TRUE(files::WriteAtomic(f.Dir / kAdminFile, bad.substr(0, 4097)));
    auto st = f.Check();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "Offline admin password configuration is invalid");
  }
  EXPECT_EQ(f.Prompts, 0);
  // The same record within 4,096 bytes is read.
  ASSERT_TRUE(files::WriteAtomic(f.Dir / kAdminFile, R"({"salt":")" + salt16 + R"(","hash":")" +
                                                         hash + R"("})" + std::string(4000, ' ')));
  // The record takes about 90 bytes, so 4,000 spaces keep it under the limit. Reaching
  // ErrWrongPassword proves that it was read and the prompt was used; the made-up hash matches no
  // typed password here.
  EXPECT_TRUE(f.Check().error().Is(ErrWrongPassword));
}

TEST(LANGateTest, PasswordRules) {
  Fixture f;
  std::string two_byte;
  // Twelve times one two-byte character: 24 bytes, but exactly the minimum of 12 characters.
  for (int i = 0; i < 12; ++i) two_byte += "\xc3\xa9";
  struct Case {
    std::string Password;
    bool OK;
  };
  // The 1,025 and 1,024 byte entries sit on either side of the maximum. The one starting with 0xFF
  // is long enough and fails only as invalid UTF-8.
  for (const Case& c : std::vector<Case>{{"elevenchars", false},
                                         {std::string(1025, 'x'), false},
                                         {"\xff" + std::string(20, 'x'), false},
                                         {two_byte, true},
                                         {std::string(1024, 'x'), true}}) {
    auto st = f.Set(c.Password);
    EXPECT_EQ(bool(st), c.OK) << c.Password.size();
    if (!c.OK) {
      EXPECT_EQ(st.error().Message(), "Use at least 12 characters for the offline admin password");
    }
  }
  // The latest one counts, and setting it locks the offline path again.
  f.State = Relay::kUnreachable;
  // This password was accepted in the loop too, but the 1,024 byte one was stored after it and
  // replaced it.
  f.Typed = two_byte;
  EXPECT_TRUE(f.Check().error().Is(ErrWrongPassword));
  f.Typed = std::string(1024, 'x');
  EXPECT_TRUE(f.Check());
  // SetPassword needs a grant, so the relay has to answer again. The gate is still unlocked from
  // the check above, and it is SetPassword that locks it.
  f.State = Relay::kGrants;
  ASSERT_TRUE(f.Set(two_byte));
  EXPECT_FALSE(f.G.Unlocked());
}

TEST(LANGateTest, TheFileHoldsTheSaltAndTheSlowHash) {
  Fixture f;
  // Replaces the fixture's round count with the real one for this test, and is destroyed before
  // the fixture's own.
  PasswordRounds real(kIterations);
  ASSERT_TRUE(f.Set(kPassword));
  auto stored = loadHash(f.Dir.Path());
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->first.size(), 16u);
  base::Bytes want(32);
  // The literals 600000, 16 and 32 are deliberate here: the file does not record the rounds, so
  // changing the constants would make stored passwords useless, and this comparison would then
  // fail.
  ASSERT_EQ(PKCS5_PBKDF2_HMAC(kPassword.data(), static_cast<int>(kPassword.size()),
                              stored->first.data(), 16, 600000, EVP_sha256(), 32, want.data()),
            1);
  EXPECT_EQ(stored->second, want);
}

TEST(LANGateTest, DialThroughTheGate) {
  Fixture f;
  auto listener = base::ListenTCP("127.0.0.1", 0).value();
  const std::string address = "127.0.0.1:" + std::to_string(listener->Port());
  auto conn = f.G.Dial(base::Context::Background(), address);
  ASSERT_TRUE(conn) << conn.error().Message();

  // The listener is still open, so this failure can come only from the gate.
  f.State = Relay::kRefuses;
  auto refused = f.G.Dial(base::Context::Background(), address);
  ASSERT_FALSE(refused);
  const Refusal* r = refused.error().As<Refusal>();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(refused.error().Message(), "Sign in with LAN access to connect");
  EXPECT_TRUE(r->Cause.Is(ErrNeedLANAccess));

  f.State = Relay::kGrants;
  // Now the gate allows the connection and the network fails. The error must carry no Refusal,
  // because that is how callers know to try the next address.
  listener->Close();
  auto network = f.G.Dial(base::Context::Background(), address);
  ASSERT_FALSE(network);
  EXPECT_EQ(network.error().As<Refusal>(), nullptr);
}

// The terminal side: a real pseudo-terminal stands in for the user's.
struct Pty {
  int Master = -1;
  int Slave = -1;
  // consoleSecret reads from Slave as its terminal; the test types on Master, where an echo would
  // also show up.
  Pty() { EXPECT_EQ(::openpty(&Master, &Slave, nullptr, nullptr, nullptr), 0); }
  ~Pty() {
    ::close(Master);
    ::close(Slave);
  }
  void Type(std::string_view keys) const {
    ASSERT_EQ(::write(Master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
};

std::string drain(int fd) {
  std::string out;
  char buf[256];
  // Non-blocking for the loop below, so that an empty descriptor ends it with an error from read
  // instead of hanging the test.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::fcntl(fd, F_SETFL, flags);
  return out;
}

// Reads the prompt from the error pipe: it is written once the terminal is
// in its raw mode, so keys typed after it reach the reader byte by byte.
void awaitPrompt(int fd, std::string_view prompt) {
  // Reads exactly as many bytes as the prompt has, which leaves the later newline in the pipe for
  // drain to find.
  std::string got;
  char c = 0;
  while (got.size() < prompt.size() && ::read(fd, &c, 1) == 1) got.push_back(c);
  ASSERT_EQ(got, prompt);
}

constexpr std::string_view kPrompt = "Offline admin password: ";

TEST(LANGateConsoleTest, ReadsALineWithoutEcho) {
  struct Case {
    std::string Keys;
    std::string Want;  // "" for ErrOfflineCanceled
  };
  // A delete removes a whole character: in the second case one 0x7F takes both bytes of the
  // accented letter, leaving "xy". Deleting from an empty line does nothing. The first literal is
  // split because "d" is a hexadecimal digit and would otherwise join the escape before it.
  for (const Case& c : std::vector<Case>{{"abc\x7f"
                                          "d\r",
                                          "abd"},
                                         {"x\xc3\xa9\x7fy\n", "xy"},
                                         {"\x7f\x08ok\r", "ok"},
                                         {"ab\x03", ""},
                                         {"ab\x1a", ""},
                                         {"ab\x1b", ""},
                                         {"\x04", ""}}) {
    Pty pty;
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    // On its own thread, since the call returns only after a line end, a cancelling key or an
    // error, and the keys are typed from this one.
    auto reading = std::async(std::launch::async, [&] {
      return consoleSecret(base::Context::Background(), kPrompt, pty.Slave, err[1]);
    });
    awaitPrompt(err[0], kPrompt);
    pty.Type(c.Keys);
    auto got = reading.get();
    ::close(err[1]);
    // The newline is written when the terminal is restored, on success and on cancellation alike.
    EXPECT_EQ(drain(err[0]), "\n");
    ::close(err[0]);
    if (c.Want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(ErrOfflineCanceled));
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.Want);
    }
    // Nothing was echoed, and the terminal's settings are back.
    EXPECT_EQ(drain(pty.Master), "");
    termios after{};
    ASSERT_EQ(::tcgetattr(pty.Slave, &after), 0);
    EXPECT_NE(after.c_lflag & ECHO, 0u);
    EXPECT_NE(after.c_lflag & ICANON, 0u);
  }
}

TEST(LANGateConsoleTest, LimitsAndCancellation) {
  Pty pty;
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  auto reading = std::async(std::launch::async, [&] {
    return consoleSecret(base::Context::Background(), kPrompt, pty.Slave, err[1]);
  });
  awaitPrompt(err[0], kPrompt);
  // No line end is sent: the 1,025th byte alone ends the reading, so 1,024 bytes are the longest
  // secret that can be typed.
  pty.Type(std::string(1025, 'x'));
  EXPECT_TRUE(reading.get().error().Is(ErrWrongPassword));
  (void)drain(err[0]);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto waiting = std::async(std::launch::async, [&, ctx = ctx] {
    return consoleSecret(ctx, kPrompt, pty.Slave, err[1]);
  });
  awaitPrompt(err[0], kPrompt);
  // No key is typed. The reader wakes from poll at least every 100 ms, sees the cancelled context
  // and returns that context's own error, not ErrOfflineCanceled.
  cancel();
  auto canceled = waiting.get();
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(base::ErrCanceled));
  ::close(err[0]);
  ::close(err[1]);
}

TEST(LANGateConsoleTest, NoTerminal) {
  int in[2], err[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(err), 0);
  // A pipe has no terminal settings, so the call fails before anything is switched or written; the
  // empty error pipe below confirms that neither prompt nor newline came out.
  auto got = consoleSecret(base::Context::Background(), "Offline admin password: ", in[0], err[1]);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrNoConsole));
  ::close(err[1]);
  EXPECT_EQ(drain(err[0]), "");
  for (int fd : {in[0], in[1], err[0]}) ::close(fd);
}

}  // namespace
}  // namespace quarn::lanaccess

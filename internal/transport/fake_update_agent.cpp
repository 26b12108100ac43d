/*
 * Plays the agent's side of the update exchange from a script, either over an in-memory pipe made
 * by Dial or on a stream handed to Serve. Both paths end in serveOpen, which answers a status
 * request with one state and takes an update through its steps: ready, three frames, send, the
 * package, installing. A finished update marks the hand-off, and from then on status requests are
 * first turned away for a while and then answered from another part of the script. The script, the
 * records and the hand-off state are shared under mu_.
 */
#include "internal/transport/fake_update_agent.h"

#include <algorithm>
#include <utility>

#include "internal/base/json.h"

namespace quarn::transport::testing {

namespace {

// The one key of the manifest the agent needs: the version it installs.
struct FakeManifestVersion {
  std::string Version;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("version", &FakeManifestVersion::Version));
};

// Reads until the client closes the stream (or it fails).
void drainUpdate(base::Stream& s) {
  // The bytes are thrown away; the read only keeps the connection open until the client has ended
  // it.
  std::uint8_t buf[4096];
  while (s.Read(buf)) {
  }
}

}  // namespace

updatewire::State FakeUpdateState(std::string state, std::string version) {
  updatewire::State s;
  s.Current = std::move(state);
  s.Version = std::move(version);
  return s;
}

updatewire::State FakeUpdateRefusal(std::string code, std::string text) {
  updatewire::State s;
  s.Current = "refused";
  s.Code = std::move(code);
  s.Text = std::move(text);
  return s;
}

FakeUpdateAgent::FakeUpdateAgent(FakeUpdateScript script) : script_(std::move(script)) {}

// The lists are swapped out under the lock, but closing and joining happen without it, because the
// serving threads need mu_ to finish serveOpen. Closing comes first, since a thread waiting for
// the client would otherwise keep the join waiting.
FakeUpdateAgent::~FakeUpdateAgent() {
  std::vector<std::shared_ptr<base::Stream>> ends;
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    ends.swap(ends_);
    threads.swap(threads_);
  }
  for (const auto& end : ends) (void)end->Close();
  threads.clear();  // joins
}

base::Result<std::unique_ptr<UpdateConn>> FakeUpdateAgent::Dial(const base::Context& /*ctx*/,
                                                                std::string_view request) {
  // A dial turned away here leaves no entry in Requests(); it counts only in Away().
  if (takeAway(request)) return base::Fail("dial tcp 127.0.0.1:4771: connect: connection refused");
  auto [near, far_end] = base::Pipe();
  std::shared_ptr<base::Stream> far = std::move(far_end);
  {
    // The stream and its thread are entered under one lock, so the destructor finds both or
    // neither.
    std::lock_guard lock(mu_);
    ends_.push_back(far);
    threads_.emplace_back([this, far] {
      updatewire::Open open;
      if (updatewire::ReadJSON(*far, updatewire::kOpen, open)) serveOpen(*far, open);
      (void)far->Close();
    });
  }
  updatewire::Open open{"main", std::string(request)};
  QUARN_RETURN_IF_ERROR(updatewire::WriteJSON(*near, updatewire::kOpen, open));
  return std::make_unique<UpdateConn>(std::move(near), nullptr, std::string(64, 'a'));
}

// Uses up one refusal per status request after the hand-off: with AwayAfterHandOff at 2, the first
// two fail and the third is served. Other requests pass and use up none.
bool FakeUpdateAgent::takeAway(std::string_view request) {
  std::lock_guard lock(mu_);
  if (request != "status" || !handed_off_ || away_left_ <= 0) return false;
  --away_left_;
  ++away_;
  return true;
}

void FakeUpdateAgent::Serve(base::Stream& stream, const updatewire::Open& open) {
  // Away: the connection goes before any answer.
  if (open.Role == "main" && takeAway(open.Request)) {
    (void)stream.Close();
    return;
  }
  serveOpen(stream, open);
}

void FakeUpdateAgent::serveOpen(base::Stream& stream, const updatewire::Open& open) {
  // Other roles are left before the counting, so they show up in neither Requests() nor Open().
  if (open.Role != "main") {
    drainUpdate(stream);
    return;
  }
  {
    std::lock_guard lock(mu_);
    requests_.push_back(open.Request);
    ++open_;
  }
  if (open.Request == "status") {
    if (updatewire::WriteJSON(stream, updatewire::kState, statusAnswer())) drainUpdate(stream);
  } else if (open.Request == "update") {
    serveUpdate(stream);
  } else {
    // An unknown request is recorded but gets no answer.
    drainUpdate(stream);
  }
  std::lock_guard lock(mu_);
  --open_;
}

updatewire::State FakeUpdateAgent::statusAnswer() {
  std::lock_guard lock(mu_);
  if (!handed_off_) {
    if (script_.InsteadOfResult) return *script_.InsteadOfResult;
    return FakeUpdateState("result", script_.Version);
  }
  if (script_.AfterHandOff.empty()) {
    updatewire::State s = FakeUpdateState("result", installed_);
    s.LastState = "installed";
    s.LastTarget = installed_;
    return s;
  }
  // Steps through the scripted states and then stays on the last: two states are given as 0, 1, 1,
  // 1. The empty list was dealt with above, so the size minus 1 cannot wrap.
  const std::size_t i = std::min(after_index_++, script_.AfterHandOff.size() - 1);
  return script_.AfterHandOff[i];
}

void FakeUpdateAgent::serveUpdate(base::Stream& stream) {
  FakeUpdateScript script;
  {
    std::lock_guard lock(mu_);
    // The update works on its own copy, so an Edit() during it takes effect with the next update,
    // while status answers follow the live script at once.
    script = script_;
    received_ = {};
  }
  const auto answer = [&](const updatewire::State& state) {
    return static_cast<bool>(updatewire::WriteJSON(stream, updatewire::kState, state));
  };
  FakeUpdateReceived got;
  // Published before each answer, so a test that saw the answer sees it.
  const auto publish = [&] {
    std::lock_guard lock(mu_);
    received_ = got;
  };
  // Notes the kind of every frame, expected or not, so a test can check the order the client sent
  // them in.
  const auto read = [&]() -> std::optional<updatewire::Frame> {
    auto f = updatewire::ReadFrame(stream, updatewire::kMaxPayload);
    if (!f) return std::nullopt;
    got.Kinds.push_back(f->Kind);
    return std::move(*f);
  };

  if (script.InsteadOfReady) {
    if (answer(*script.InsteadOfReady)) drainUpdate(stream);
    return;
  }
  const std::string ready = script.ReadyVersion.empty() ? script.Version : script.ReadyVersion;
  if (!answer(FakeUpdateState("ready", ready))) return;

  // Counts frames and not kinds: the three may come in any order, a repeated kind replaces the
  // earlier payload, and an unknown one still uses up a turn. If the client leaves early, what
  // came so far is published.
  for (int i = 0; i < 3; ++i) {
    auto f = read();
    if (!f) return publish();
    if (f->Kind == updatewire::kManifest) got.Manifest = std::move(f->Payload);
    if (f->Kind == updatewire::kSignature) got.Signature = std::move(f->Payload);
    if (f->Kind == updatewire::kPublicKey) got.PublicKey = std::move(f->Payload);
  }
  publish();
  if (script.InsteadOfSend) {
    if (answer(*script.InsteadOfSend)) drainUpdate(stream);
    return;
  }
  if (!answer(FakeUpdateState("send"))) return;

  for (;;) {
    auto f = read();
    if (!f) break;
    if (f->Kind == updatewire::kPackage) {
      // Keeps the size of each piece beside the joined bytes: pieces of 4096 and 100 give sizes
      // {4096, 100} and a package of 4196 bytes.
      got.Pieces.push_back(f->Payload.size());
      got.Package.insert(got.Package.end(), f->Payload.begin(), f->Payload.end());
      continue;
    }
    if (f->Kind == updatewire::kEnd) {
      got.Ended = true;
      got.EndEmpty = f->Payload.empty();
    }
    break;
  }
  publish();
  // A closed stream or an unexpected frame before the end frame means no hand-off and no answer.
  if (!got.Ended) return;

  const bool hands_off = !script.InsteadOfInstalling;
  if (hands_off) {
    auto manifest = base::json::Decode<FakeManifestVersion>(base::AsText(got.Manifest));
    // Set before the answer or the close, so a client that reacts to either at once already meets
    // the state after the hand-off. A manifest that cannot be decoded leaves the installed version
    // empty.
    std::lock_guard lock(mu_);
    handed_off_ = true;
    away_left_ = script.AwayAfterHandOff;
    after_index_ = 0;
    installed_ = manifest ? manifest->Version : std::string();
  }
  if (script.CloseAfterEnd) {
    (void)stream.Close();
    return;
  }
  if (answer(script.InsteadOfInstalling.value_or(FakeUpdateState("installing")))) {
    drainUpdate(stream);
  }
}

// Runs with mu_ held, so `edit` should change the script and call nothing on this agent.
void FakeUpdateAgent::Edit(const std::function<void(FakeUpdateScript&)>& edit) {
  std::lock_guard lock(mu_);
  edit(script_);
}

std::vector<std::string> FakeUpdateAgent::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int FakeUpdateAgent::Away() const {
  std::lock_guard lock(mu_);
  return away_;
}

bool FakeUpdateAgent::HandedOff() const {
  std::lock_guard lock(mu_);
  return handed_off_;
}

FakeUpdateReceived FakeUpdateAgent::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

// Counts connections whose request is still being served, including those already answered that
// wait for the client to close.
int FakeUpdateAgent::Open() const {
  std::lock_guard lock(mu_);
  return open_;
}

}  // namespace quarn::transport::testing

// A small Wayland compositor for tests, on libwayland-server, serving one
// client over a socket pair: a compositor for surfaces, a seat with keyboard
// and pointer (its keymap compiled by xkbcommon), a data device manager,
// activation, the shortcut-inhibit manager and pointer warp.
//
// It runs its event loop on its own thread; every method runs on that thread
// and returns when it is done. Events reach the client once it reads the
// connection (a round trip on the client side does); requests the client sent
// are seen here once a client round trip has come back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::waylandinput::testing {

struct CompositorOptions {
  bool Keyboard = true;
  bool Pointer = true;
  bool DataDevice = true;
  bool Activation = true;
  bool InhibitManager = true;
  bool PointerWarp = true;
  // The keymap sent to every keyboard.
  std::string Layout = "us";
  std::string Variant;
  std::int32_t RepeatRate = 25;
  std::int32_t RepeatDelay = 600;
  // Answer a new inhibitor with "active" at once.
  bool InhibitorActive = true;
  // Answer a committed token request at once with "token-N".
  bool DeliverTokens = true;
};

enum class Global { kSeat, kDataDeviceManager, kActivation, kInhibitManager, kPointerWarp };

// Surfaces are numbered in the order the client created them; -1 is none or
// one this compositor does not know.
struct WarpRequest {
  int Surface = -1;
  std::int32_t X = 0;  // fixed point, 1/256
  std::int32_t Y = 0;
  std::uint32_t Serial = 0;
  bool KnownPointer = false;
};

struct TokenRequest {
  int Surface = -1;
  std::uint32_t Serial = 0;
  bool SeatGiven = false;
  bool Committed = false;
  bool Answered = false;
};

struct ActivateRequest {
  std::string Token;
  int Surface = -1;
};

// A selection the client set through its data device.
struct SelectionRequest {
  std::vector<std::string> Types;  // what its source offers; empty without one
  std::uint32_t Serial = 0;
};

class FakeCompositor {
 public:
  explicit FakeCompositor(CompositorOptions options = {});
  ~FakeCompositor();
  FakeCompositor(const FakeCompositor&) = delete;
  FakeCompositor& operator=(const FakeCompositor&) = delete;

  // The client's end of the connection, for wl_display_connect_to_fd; -1
  // after the first call.
  int TakeClientFd();

  // Keyboard. Key updates the compositor's own keyboard state and follows
  // the key with a modifiers event when the modifiers changed, as a real
  // compositor does; enter is followed by the current modifiers.
  void KeyboardEnter(int surface, const std::vector<std::uint32_t>& keys = {});
  void KeyboardLeave();
  void Key(std::uint32_t code, bool pressed, std::uint32_t time = 0);
  void Modifiers(std::uint32_t depressed, std::uint32_t latched, std::uint32_t locked,
                 std::uint32_t group);
  void RepeatInfo(std::int32_t rate, std::int32_t delay);
  // A keymap event with the given format and announced size over a file
  // holding exactly `contents`.
  void SendKeymap(std::uint32_t format, std::string_view contents, std::uint32_t announced_size);
  // Switches to another layout and sends its keymap to every keyboard.
  void SetLayout(const std::string& layout, const std::string& variant = "");
  void SetCapabilities(bool keyboard, bool pointer);
  // The serial of the newest input event sent.
  std::uint32_t LastSerial();

  // Pointer.
  void PointerEnter(int surface);
  void PointerLeave();
  void PointerButton(bool pressed);

  // Clipboard: a new offer with these types becomes the selection; a
  // receive of any type gets `data`.
  void OfferSelection(const std::vector<std::string>& types, const std::string& data);
  void ClearSelection();
  // Types the client asked to receive, in order.
  std::vector<std::string> Received();
  // Selections the client set, in order. Like a real compositor this one
  // takes every one (whatever its serial) and cancels the source it
  // replaces, as OfferSelection does.
  std::vector<SelectionRequest> Selections();
  // Another program pastes: the current client source is asked to send
  // `type`; the read end of the pipe, or -1 when no client source is the
  // selection.
  int Paste(const std::string& type);

  // Activation.
  std::vector<TokenRequest> TokenRequests();
  // Answers the oldest committed token request not yet answered.
  void DeliverToken(const std::string& token);
  std::vector<ActivateRequest> Activations();

  // Shortcut inhibition.
  int LiveInhibitors();
  int InhibitorsCreated();
  // Sends active or inactive to every live inhibitor.
  void SetInhibitorActive(bool active);

  std::vector<WarpRequest> Warps();

  void RemoveGlobal(Global global);

  // Every request the client made, as "interface.request", in order.
  std::vector<std::string> Requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarn::waylandinput::testing

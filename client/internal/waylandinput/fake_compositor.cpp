/*
 * Plays the server side of a Wayland connection so that tests can send a client input and
 * clipboard events and inspect what it asked for. A public call packs its work into a task, queues
 * it and wakes the event loop through an eventfd; the loop's thread runs it and hands the result
 * or exception back. Client requests arrive on that same thread, pass through one dispatcher that
 * picks them apart by interface and request name, and are recorded in plain containers. Because
 * both paths meet on one thread, those containers need no lock; only the task queue has one.
 */
#include "client/internal/waylandinput/fake_compositor.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <wayland-server.h>
#include <xkbcommon/xkbcommon.h>

#include "keyboard-shortcuts-inhibit-unstable-v1-server-protocol.h"
#include "pointer-warp-v1-server-protocol.h"
#include "xdg-activation-v1-server-protocol.h"

namespace quarn::waylandinput::testing {

namespace {

// Works because libwayland keeps the wl_object as the first member of a wl_resource, so both share
// one address. A null argument stays null.
wl_resource* asResource(wl_object* o) { return reinterpret_cast<wl_resource*>(o); }

// Compares class names, so a null resource simply matches nothing.
bool interfaceIs(wl_resource* r, const wl_interface& iface) {
  return r != nullptr && std::strcmp(wl_resource_get_class(r), iface.name) == 0;
}

// A file holding exactly `contents`, for keymap events.
int memfdWith(std::string_view contents) {
  int fd = memfd_create("fake-keymap", MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error("memfd_create failed");
  std::size_t done = 0;
  // write may take only part of the data, so the loop goes on from the bytes already done.
  while (done < contents.size()) {
    ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    if (n <= 0) throw std::runtime_error("keymap write failed");
    done += static_cast<std::size_t>(n);
  }
  return fd;
}

// Gives up silently on an error: a reader that closes its end early is an ordinary case, and
// SIGPIPE is blocked on the compositor's thread, so the write returns -1.
void writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

// Holds the server state. Start fills it before the thread exists and Stop tears it down after the
// join; in between, the protocol state belongs to the loop's thread and is reached through Call.
struct FakeCompositor::Impl {
  explicit Impl(CompositorOptions o) : Options(std::move(o)) {}

  CompositorOptions Options;
  wl_display* Display = nullptr;
  wl_client* Client = nullptr;
  // The client's end of the socket pair, owned here until TakeClientFd swaps it for -1.
  int ClientFD = -1;
  int TaskFD = -1;
  wl_event_source* TaskSource = nullptr;
  // Guards Tasks and nothing else.
  std::mutex Mu;
  std::deque<std::function<void()>> Tasks;
  std::jthread Thread;

  // Server-thread state.
  xkb_context* XKB = nullptr;
  xkb_keymap* Keymap = nullptr;
  xkb_state* State = nullptr;
  std::string KeymapText;
  std::map<Global, wl_global*> Globals;
  // The index of an entry is the surface number the tests use, so entries are never erased.
  std::vector<wl_resource*> Surfaces;  // null once destroyed
  std::vector<wl_resource*> Seats;
  std::vector<wl_resource*> Keyboards;
  std::vector<wl_resource*> Pointers;
  std::vector<wl_resource*> DataDevices;
  std::vector<wl_resource*> Inhibitors;
  // In order of creation. An entry leaves with its token resource, so a token the client has
  // destroyed is no longer listed.
  std::vector<std::pair<wl_resource*, TokenRequest>> Tokens;
  std::vector<ActivateRequest> Activations;
  std::vector<WarpRequest> Warps;
  std::vector<std::string> Received;
  std::map<wl_resource*, std::vector<std::string>> SourceTypes;
  wl_resource* SelectionSource = nullptr;
  std::vector<SelectionRequest> Selections;
  std::vector<std::string> Requests;
  std::string OfferData;
  bool CapsKeyboard = true;
  bool CapsPointer = true;
  int InhibitorsCreated = 0;
  int TokensMade = 0;
  // Serial of the newest event sent through NextSerial; modifiers events take theirs straight from
  // the display and do not show here.
  std::uint32_t LastSerial = 0;
  // Depressed, latched and locked modifiers, then the layout group, as last read from State or set
  // by Modifiers.
  xkb_mod_mask_t Mods[4] = {0, 0, 0, 0};

  // Runs f on the compositor's thread and waits for it.
  template <class F>
  auto Call(F f) -> decltype(f()) {
    // The packaged task carries an exception thrown by f into the future, so it surfaces in the
    // test's thread and does not unwind through libwayland's C frames.
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    {
      std::lock_guard lock(Mu);
      // Capturing by reference is enough because Call stays in result.get() until the task has
      // run; a packaged_task cannot be copied into a std::function anyway. For the same reason
      // Call must not be used from the compositor's thread: it would wait for a loop that it is
      // itself holding up.
      Tasks.emplace_back([&task] { task(); });
    }
    std::uint64_t one = 1;
    if (write(TaskFD, &one, sizeof one) != sizeof one) throw std::runtime_error("eventfd write");
    return result.get();
  }

  // Drains the whole queue on each wake-up, since one read resets the eventfd counter. Two calls
  // queued before the loop wakes leave the counter at 2; the read takes it to 0 and both tasks
  // must run in this pass.
  static int RunTasks(int fd, std::uint32_t, void* data) {
    auto* self = static_cast<Impl*>(data);
    std::uint64_t n = 0;
    if (read(fd, &n, sizeof n) < 0) return 0;
    for (;;) {
      std::function<void()> task;
      {
        // The lock covers only the pop, so other threads can queue work while a task runs.
        std::lock_guard lock(self->Mu);
        if (self->Tasks.empty()) break;
        task = std::move(self->Tasks.front());
        self->Tasks.pop_front();
      }
      task();
    }
    // Sends out the events the tasks queued. The future is ready before this point, so a caller
    // may already have returned while its events are still on their way to the socket.
    wl_display_flush_clients(self->Display);
    return 0;
  }

  // Finds the number of a live surface. The null check keeps a null argument from matching the
  // slot of a destroyed surface: with slots {null, B}, null gives -1 and B gives 1.
  int SurfaceIndex(wl_resource* surface) const {
    for (std::size_t i = 0; i < Surfaces.size(); ++i) {
      if (Surfaces[i] != nullptr && Surfaces[i] == surface) return static_cast<int>(i);
    }
    return -1;
  }

  std::uint32_t NextSerial() { return LastSerial = wl_display_next_serial(Display); }

  static void Forget(std::vector<wl_resource*>& list, wl_resource* r) { std::erase(list, r); }

  // Every resource of this compositor goes through dispatch, which handles
  // requests by name; destructors named "destroy" or "release" destroy.
  wl_resource* Make(wl_client* c, const wl_interface* iface, int version, std::uint32_t id) {
    wl_resource* r = wl_resource_create(c, iface, version, id);
    if (r == nullptr) {
      // Callers get null and must not use it; create_surface stores it all the same, which leaves
      // a slot that reads like a destroyed surface.
      wl_client_post_no_memory(c);
      return nullptr;
    }
    // The Impl is passed twice: Dispatch receives it as the implementation pointer, Destroyed
    // reads it back as the user data.
    wl_resource_set_dispatcher(r, Dispatch, this, this, Destroyed);
    return r;
  }

  static int Dispatch(const void* impl, void* target, std::uint32_t, const wl_message* msg,
                      wl_argument* args) {
    auto* self = static_cast<Impl*>(const_cast<void*>(impl));
    self->Request(static_cast<wl_resource*>(target), msg->name, args);
    return 0;
  }

  // Runs whenever a resource ends, by request or when its client is torn down, and drops the
  // pointers to it held in the containers. A new container of resources needs its line here, or it
  // keeps a dangling pointer. Surfaces are nulled instead of erased: after surface 0 goes, surface
  // 1 is still number 1.
  static void Destroyed(wl_resource* r) {
    auto* self = static_cast<Impl*>(wl_resource_get_user_data(r));
    for (auto& s : self->Surfaces) {
      if (s == r) s = nullptr;
    }
    Forget(self->Seats, r);
    Forget(self->Keyboards, r);
    Forget(self->Pointers, r);
    Forget(self->DataDevices, r);
    Forget(self->Inhibitors, r);
    self->SourceTypes.erase(r);
    if (self->SelectionSource == r) self->SelectionSource = nullptr;
    std::erase_if(self->Tokens, [r](const auto& t) { return t.first == r; });
  }

  void Request(wl_resource* r, std::string_view name, wl_argument* args) {
    // Logged before anything else, because a destroy request frees r and the class name is read
    // from it.
    Requests.push_back(std::string(wl_resource_get_class(r)) + "." + std::string(name));
    wl_client* c = wl_resource_get_client(r);
    const int version = wl_resource_get_version(r);
    // Handles destructors for all interfaces in one place. The return matters, as r is gone after
    // the call.
    if (name == "destroy" || name == "release") {
      wl_resource_destroy(r);
      return;
    }
    if (interfaceIs(r, wl_compositor_interface)) {
      if (name == "create_surface") {
        Surfaces.push_back(Make(c, &wl_surface_interface, version, args[0].n));
      } else if (name == "create_region") {
        Make(c, &wl_region_interface, 1, args[0].n);
      }
    } else if (interfaceIs(r, wl_seat_interface)) {
      if (name == "get_keyboard") {
        wl_resource* kb = Make(c, &wl_keyboard_interface, version, args[0].n);
        if (kb == nullptr) return;
        Keyboards.push_back(kb);
        // A keyboard gets its keymap as soon as it exists, before any key or enter event can reach
        // it.
        SendKeymapTo(kb, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, KeymapText,
                     static_cast<std::uint32_t>(KeymapText.size()));
        // The client may bind the seat at a version below 7, and older keyboards do not know this
        // event.
        if (version >= WL_KEYBOARD_REPEAT_INFO_SINCE_VERSION) {
          wl_keyboard_send_repeat_info(kb, Options.RepeatRate, Options.RepeatDelay);
        }
      } else if (name == "get_pointer") {
        if (wl_resource* p = Make(c, &wl_pointer_interface, version, args[0].n)) {
          Pointers.push_back(p);
        }
      } else if (name == "get_touch") {
        Make(c, &wl_touch_interface, version, args[0].n);
      }
    } else if (interfaceIs(r, wl_data_device_manager_interface)) {
      if (name == "get_data_device") {
        if (wl_resource* d = Make(c, &wl_data_device_interface, version, args[0].n)) {
          DataDevices.push_back(d);
        }
      } else if (name == "create_data_source") {
        if (wl_resource* source = Make(c, &wl_data_source_interface, version, args[0].n)) {
          // Indexing creates an empty entry, so a source that never offers a type is still known.
          SourceTypes[source];
        }
      }
    } else if (interfaceIs(r, wl_data_source_interface)) {
      if (name == "offer") SourceTypes[r].emplace_back(args[0].s != nullptr ? args[0].s : "");
    } else if (interfaceIs(r, wl_data_device_interface)) {
      if (name == "set_selection") {
        wl_resource* source = asResource(args[0].o);
        // Copies the types as they stand now; an offer made afterwards does not alter the record.
        // A null source, which clears the selection, is recorded with no types.
        Selections.push_back(
            {source != nullptr ? SourceTypes[source] : std::vector<std::string>{}, args[1].u});
        ReplaceSelectionSource(source);
      }
    } else if (interfaceIs(r, wl_data_offer_interface)) {
      if (name == "receive") {
        Received.emplace_back(args[0].s != nullptr ? args[0].s : "");
        // Writes the same data whatever type was asked for. The descriptor belongs to this
        // handler, and closing it is what gives the reader its end of file.
        writeAll(args[1].h, OfferData);
        close(args[1].h);
      }
    } else if (interfaceIs(r, xdg_activation_v1_interface)) {
      if (name == "get_activation_token") {
        if (wl_resource* t = Make(c, &xdg_activation_token_v1_interface, version, args[0].n)) {
          Tokens.emplace_back(t, TokenRequest{});
        }
      } else if (name == "activate") {
        Activations.push_back(
            {args[0].s != nullptr ? args[0].s : "", SurfaceIndex(asResource(args[1].o))});
      }
    } else if (interfaceIs(r, xdg_activation_token_v1_interface)) {
      HandleTokenRequest(r, name, args);
    } else if (interfaceIs(r, zwp_keyboard_shortcuts_inhibit_manager_v1_interface)) {
      if (name == "inhibit_shortcuts") {
        wl_resource* i =
            Make(c, &zwp_keyboard_shortcuts_inhibitor_v1_interface, version, args[0].n);
        if (i == nullptr) return;
        Inhibitors.push_back(i);
        ++InhibitorsCreated;
        if (Options.InhibitorActive) zwp_keyboard_shortcuts_inhibitor_v1_send_active(i);
      }
    } else if (interfaceIs(r, wp_pointer_warp_v1_interface)) {
      if (name == "warp_pointer") {
        // The pointer is only looked up, never dereferenced, so KnownPointer is false for null or
        // for one that is no longer live. The coordinates stay in fixed point: 1.5 is recorded as
        // 384.
        wl_resource* pointer = asResource(args[1].o);
        Warps.push_back({SurfaceIndex(asResource(args[0].o)), args[2].f, args[3].f, args[4].u,
                         std::ranges::find(Pointers, pointer) != Pointers.end()});
      }
    }
  }

  void HandleTokenRequest(wl_resource* r, std::string_view name, wl_argument* args) {
    auto it = std::ranges::find_if(Tokens, [r](const auto& t) { return t.first == r; });
    if (it == Tokens.end()) return;
    TokenRequest& t = it->second;
    if (name == "set_serial") {
      t.Serial = args[0].u;
      t.SeatGiven = args[1].o != nullptr;
    } else if (name == "set_surface") {
      t.Surface = SurfaceIndex(asResource(args[0].o));
    } else if (name == "commit") {
      t.Committed = true;
      // The counter is raised first, so the first token is "token-1". With DeliverTokens off the
      // request stays unanswered until DeliverToken picks it.
      if (Options.DeliverTokens) {
        t.Answered = true;
        xdg_activation_token_v1_send_done(r, ("token-" + std::to_string(++TokensMade)).c_str());
      }
    }
  }

  // Cancels the old source only when it really changes, so setting the same source again sends
  // nothing. The cancelled resource lives on until the client destroys it. Null leaves no client
  // source as the selection.
  void ReplaceSelectionSource(wl_resource* source) {
    if (SelectionSource != nullptr && SelectionSource != source) {
      wl_data_source_send_cancelled(SelectionSource);
    }
    SelectionSource = source;
  }

  void SendKeymapTo(wl_resource* kb, std::uint32_t format, std::string_view contents,
                    std::uint32_t size) {
    // The announced size is independent of the contents, which lets a test send a size that does
    // not match the file. libwayland duplicates the descriptor when it queues the event, so ours
    // is closed here.
    int fd = memfdWith(contents);
    wl_keyboard_send_keymap(kb, format, fd, size);
    close(fd);
  }

  // Not an input event: LastSerial stays the serial of the key or enter.
  void SendModifiers() {
    std::uint32_t serial = wl_display_next_serial(Display);
    for (wl_resource* kb : Keyboards) {
      wl_keyboard_send_modifiers(kb, serial, Mods[0], Mods[1], Mods[2], Mods[3]);
    }
  }

  // Reads the modifiers from the keyboard state; true when they changed.
  bool UpdateMods() {
    xkb_mod_mask_t now[4] = {
        xkb_state_serialize_mods(State, XKB_STATE_MODS_DEPRESSED),
        xkb_state_serialize_mods(State, XKB_STATE_MODS_LATCHED),
        xkb_state_serialize_mods(State, XKB_STATE_MODS_LOCKED),
        xkb_state_serialize_layout(State, XKB_STATE_LAYOUT_EFFECTIVE),
    };
    // Compared before the copy overwrites the old values. The group is part of the comparison, so
    // a pure layout switch counts as a change too.
    bool changed = !std::equal(std::begin(now), std::end(now), std::begin(Mods));
    std::copy(std::begin(now), std::end(now), std::begin(Mods));
    return changed;
  }

  void SendCapabilities(wl_resource* seat) {
    std::uint32_t caps = 0;
    if (CapsKeyboard) caps |= WL_SEAT_CAPABILITY_KEYBOARD;
    if (CapsPointer) caps |= WL_SEAT_CAPABILITY_POINTER;
    wl_seat_send_capabilities(seat, caps);
  }

  // The C callback has room for one data pointer, which is the Impl; the template argument carries
  // which global was bound.
  template <Global G>
  static void BindGlobal(wl_client* c, void* data, std::uint32_t version, std::uint32_t id) {
    auto* self = static_cast<Impl*>(data);
    self->Bound(G, c, static_cast<int>(version), id);
  }

  // Has no Global value and its handle is not kept, so RemoveGlobal cannot reach it.
  static void BindCompositor(wl_client* c, void* data, std::uint32_t version, std::uint32_t id) {
    static_cast<Impl*>(data)->Make(c, &wl_compositor_interface, static_cast<int>(version), id);
  }

  // Only the seat is remembered and speaks first, with its capabilities; the others wait for
  // requests.
  void Bound(Global g, wl_client* c, int version, std::uint32_t id) {
    switch (g) {
      case Global::kSeat:
        if (wl_resource* seat = Make(c, &wl_seat_interface, version, id)) {
          Seats.push_back(seat);
          SendCapabilities(seat);
        }
        break;
      case Global::kDataDeviceManager:
        Make(c, &wl_data_device_manager_interface, version, id);
        break;
      case Global::kActivation:
        Make(c, &xdg_activation_v1_interface, version, id);
        break;
      case Global::kInhibitManager:
        Make(c, &zwp_keyboard_shortcuts_inhibit_manager_v1_interface, version, id);
        break;
      case Global::kPointerWarp:
        Make(c, &wp_pointer_warp_v1_interface, version, id);
        break;
    }
  }

  // Compiles the layout into the keymap sent to keyboards, with a fresh state.
  void CompileKeymap(const std::string& layout, const std::string& variant) {
    xkb_rule_names names{"evdev", "pc105", layout.c_str(), variant.c_str(), ""};
    xkb_keymap* compiled = xkb_keymap_new_from_names(XKB, &names, {});
    // Checked before the old keymap is released, so a layout that fails to compile leaves the
    // current one in use.
    if (compiled == nullptr) throw std::runtime_error("keymap does not compile");
    xkb_state_unref(State);
    xkb_keymap_unref(Keymap);
    Keymap = compiled;
    // The fresh state has no keys down, whatever was held before. Mods is not reset and keeps its
    // old values until the next update.
    State = xkb_state_new(Keymap);
    char* text = xkb_keymap_get_as_string(Keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    KeymapText.assign(text, std::strlen(text) + 1);  // with its NUL
    std::free(text);
  }

  // Builds everything the loop uses before starting the thread as the last step, which is why none
  // of it needs a lock or Call.
  void Start() {
    Display = wl_display_create();
    if (Display == nullptr) throw std::runtime_error("wl_display_create failed");
    // Keeps the XKB_DEFAULT_ environment variables out, so the keymap depends on the options
    // alone.
    XKB = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    if (XKB == nullptr) throw std::runtime_error("xkb_context_new failed");
    CompileKeymap(Options.Layout, Options.Variant);
    // Copied because SetCapabilities changes them later. The options decide only the starting
    // values.
    CapsKeyboard = Options.Keyboard;
    CapsPointer = Options.Pointer;

    wl_global_create(Display, &wl_compositor_interface, 4, this, BindCompositor);
    // Handles are kept for RemoveGlobal. A global switched off in the options gets no entry.
    Globals[Global::kSeat] =
        wl_global_create(Display, &wl_seat_interface, 7, this, BindGlobal<Global::kSeat>);
    if (Options.DataDevice) {
      Globals[Global::kDataDeviceManager] =
          wl_global_create(Display, &wl_data_device_manager_interface, 3, this,
                           BindGlobal<Global::kDataDeviceManager>);
    }
    if (Options.Activation) {
      Globals[Global::kActivation] = wl_global_create(Display, &xdg_activation_v1_interface, 1,
                                                      this, BindGlobal<Global::kActivation>);
    }
    if (Options.InhibitManager) {
      Globals[Global::kInhibitManager] =
          wl_global_create(Display, &zwp_keyboard_shortcuts_inhibit_manager_v1_interface, 1, this,
                           BindGlobal<Global::kInhibitManager>);
    }
    if (Options.PointerWarp) {
      Globals[Global::kPointerWarp] = wl_global_create(Display, &wp_pointer_warp_v1_interface, 1,
                                                       this, BindGlobal<Global::kPointerWarp>);
    }

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      throw std::runtime_error("socketpair failed");
    }
    // From here the wl_client owns fds[0] and closes it when it is destroyed; fds[1] is ours to
    // hand out.
    Client = wl_client_create(Display, fds[0]);
    ClientFD = fds[1];
    // Non-blocking, so a read with the counter at 0 fails at once and does not stall the loop.
    TaskFD = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (Client == nullptr || TaskFD < 0) throw std::runtime_error("client set-up failed");
    TaskSource = wl_event_loop_add_fd(wl_display_get_event_loop(Display), TaskFD, WL_EVENT_READABLE,
                                      RunTasks, this);
    Thread = std::jthread([this] {
      // A client that closes the clipboard pipe early must not end the test
      // process: the write then fails with EPIPE instead.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      // The mask belongs to the thread, so it has to be set in here; the test's other threads keep
      // theirs.
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      wl_display_run(Display);
    });
  }

  // The order matters. The loop ends and its thread is joined first, so the rest can run on the
  // calling thread. The event source goes before its descriptor is closed, and clients go before
  // the display, since destroying them runs Destroyed on this still intact Impl.
  void Stop() {
    if (Thread.joinable()) {
      // Sent as a task so that the loop is woken, leaves this dispatch and then sees that it must
      // end.
      Call([this] { wl_display_terminate(Display); });
      Thread.join();
    }
    if (TaskSource != nullptr) wl_event_source_remove(TaskSource);
    if (Display != nullptr) {
      wl_display_destroy_clients(Display);
      wl_display_destroy(Display);
    }
    if (TaskFD >= 0) close(TaskFD);
    if (ClientFD >= 0) close(ClientFD);
    xkb_state_unref(State);
    xkb_keymap_unref(Keymap);
    xkb_context_unref(XKB);
  }
};

FakeCompositor::FakeCompositor(CompositorOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->Start();
}

// Stops the thread while the Impl it uses still exists; impl_ is released afterwards.
FakeCompositor::~FakeCompositor() { impl_->Stop(); }

// Ownership passes to the caller. This runs on the calling thread without Call, as the loop never
// touches ClientFD.
int FakeCompositor::TakeClientFd() { return std::exchange(impl_->ClientFD, -1); }

// The listed keys are put down in the keyboard state without key events of their own, so the
// modifiers sent after the enter already count them. An unknown or destroyed surface throws in the
// caller.
void FakeCompositor::KeyboardEnter(int surface, const std::vector<std::uint32_t>& keys) {
  impl_->Call([this, surface, keys] {
    Impl& s = *impl_;
    wl_resource* target = surface >= 0 && static_cast<std::size_t>(surface) < s.Surfaces.size()
                              ? s.Surfaces[static_cast<std::size_t>(surface)]
                              : nullptr;
    if (target == nullptr) throw std::runtime_error("no such surface");
    wl_array array;
    wl_array_init(&array);
    for (std::uint32_t k : keys) {
      auto* slot = static_cast<std::uint32_t*>(wl_array_add(&array, sizeof k));
      *slot = k;
      // XKB keycodes are evdev codes plus 8: left shift is 42 on the wire and 50 in the state.
      xkb_state_update_key(s.State, k + 8, XKB_KEY_DOWN);
    }
    s.UpdateMods();
    std::uint32_t serial = s.NextSerial();
    for (wl_resource* kb : s.Keyboards) {
      // A surface can be named only to the client that owns it.
      if (wl_resource_get_client(kb) == wl_resource_get_client(target)) {
        wl_keyboard_send_enter(kb, serial, target, &array);
      }
    }
    wl_array_release(&array);
    s.SendModifiers();
  });
}

// Leaves the keyboard state alone: a key that was down stays down until Key releases it.
void FakeCompositor::KeyboardLeave() {
  impl_->Call([this] {
    Impl& s = *impl_;
    std::uint32_t serial = s.NextSerial();
    for (wl_resource* kb : s.Keyboards) {
      wl_keyboard_send_leave(kb, serial, s.Surfaces.empty() ? nullptr : s.Surfaces[0]);
    }
  });
}

// Sends the key to every live keyboard, whether or not an enter came before. The modifiers follow
// the key: pressing 42 in the "us" layout sends the key, then a modifiers event with shift
// depressed.
void FakeCompositor::Key(std::uint32_t code, bool pressed, std::uint32_t time) {
  impl_->Call([this, code, pressed, time] {
    Impl& s = *impl_;
    xkb_state_update_key(s.State, code + 8, pressed ? XKB_KEY_DOWN : XKB_KEY_UP);
    std::uint32_t serial = s.NextSerial();
    for (wl_resource* kb : s.Keyboards) {
      wl_keyboard_send_key(
          kb, serial, time, code,
          pressed ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    }
    if (s.UpdateMods()) s.SendModifiers();
  });
}

// Sets only the values sent, not the keyboard state. The next Key reads the state again, so after
// Modifiers(1, 0, 0, 0) with nothing held, a letter key is followed by a modifiers event back to
// zeros.
void FakeCompositor::Modifiers(std::uint32_t depressed, std::uint32_t latched, std::uint32_t locked,
                               std::uint32_t group) {
  impl_->Call([this, depressed, latched, locked, group] {
    Impl& s = *impl_;
    s.Mods[0] = depressed;
    s.Mods[1] = latched;
    s.Mods[2] = locked;
    s.Mods[3] = group;
    s.SendModifiers();
  });
}

// Reaches keyboards that exist now; one created later still gets the rate and delay from the
// options.
void FakeCompositor::RepeatInfo(std::int32_t rate, std::int32_t delay) {
  impl_->Call([this, rate, delay] {
    for (wl_resource* kb : impl_->Keyboards) wl_keyboard_send_repeat_info(kb, rate, delay);
  });
}

// Changes only what the client is told. Key goes on using the compiled keymap, and a keyboard
// created later is sent that one. The view may be captured as it is, because Call returns only
// after its use.
void FakeCompositor::SendKeymap(std::uint32_t format, std::string_view contents,
                                std::uint32_t announced_size) {
  impl_->Call([this, format, contents, announced_size] {
    for (wl_resource* kb : impl_->Keyboards) {
      impl_->SendKeymapTo(kb, format, contents, announced_size);
    }
  });
}

// Keyboards created later get the new keymap as well, since get_keyboard sends KeymapText. No
// modifiers event is sent along.
void FakeCompositor::SetLayout(const std::string& layout, const std::string& variant) {
  impl_->Call([this, layout, variant] {
    Impl& s = *impl_;
    s.CompileKeymap(layout, variant);
    for (wl_resource* kb : s.Keyboards) {
      s.SendKeymapTo(kb, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, s.KeymapText,
                     static_cast<std::uint32_t>(s.KeymapText.size()));
    }
  });
}

// Announces the change and stores it for seats bound later. Keyboards and pointers that exist are
// kept; giving them up is left to the client.
void FakeCompositor::SetCapabilities(bool keyboard, bool pointer) {
  impl_->Call([this, keyboard, pointer] {
    impl_->CapsKeyboard = keyboard;
    impl_->CapsPointer = pointer;
    for (wl_resource* seat : impl_->Seats) impl_->SendCapabilities(seat);
  });
}

std::uint32_t FakeCompositor::LastSerial() {
  return impl_->Call([this] { return impl_->LastSerial; });
}

void FakeCompositor::PointerEnter(int surface) {
  impl_->Call([this, surface] {
    Impl& s = *impl_;
    // A number out of range throws in the caller; -1 turns into a huge index and is caught the
    // same way.
    wl_resource* target = s.Surfaces.at(static_cast<std::size_t>(surface));
    std::uint32_t serial = s.NextSerial();
    for (wl_resource* p : s.Pointers) {
      wl_pointer_send_enter(p, serial, target, wl_fixed_from_int(1), wl_fixed_from_int(1));
      // Pointers bound at a version without frame events must not be sent one.
      if (wl_resource_get_version(p) >= WL_POINTER_FRAME_SINCE_VERSION) wl_pointer_send_frame(p);
    }
  });
}

void FakeCompositor::PointerLeave() {
  impl_->Call([this] {
    Impl& s = *impl_;
    std::uint32_t serial = s.NextSerial();
    for (wl_resource* p : s.Pointers) {
      wl_pointer_send_leave(p, serial, s.Surfaces.empty() ? nullptr : s.Surfaces[0]);
      if (wl_resource_get_version(p) >= WL_POINTER_FRAME_SINCE_VERSION) wl_pointer_send_frame(p);
    }
  });
}

void FakeCompositor::PointerButton(bool pressed) {
  impl_->Call([this, pressed] {
    Impl& s = *impl_;
    std::uint32_t serial = s.NextSerial();
    for (wl_resource* p : s.Pointers) {
      wl_pointer_send_button(
          p, serial, 0, 0x110,
          pressed ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
    }
  });
}

// Takes the selection away from the client's own source, so Paste returns -1 until the client sets
// a new one. The data is held in one place for all offers: a receive on an older offer gets the
// newest data.
void FakeCompositor::OfferSelection(const std::vector<std::string>& types,
                                    const std::string& data) {
  impl_->Call([this, types, data] {
    Impl& s = *impl_;
    s.OfferData = data;
    s.ReplaceSelectionSource(nullptr);
    for (wl_resource* device : s.DataDevices) {
      // Id 0 makes libwayland allocate a server-side id. The protocol fixes the order that
      // follows: introduce the offer, list its types, then name it as the selection.
      wl_resource* offer = s.Make(wl_resource_get_client(device), &wl_data_offer_interface,
                                  wl_resource_get_version(device), 0);
      if (offer == nullptr) continue;
      wl_data_device_send_data_offer(device, offer);
      for (const auto& type : types) wl_data_offer_send_offer(offer, type.c_str());
      wl_data_device_send_selection(device, offer);
    }
  });
}

// Only tells the client that there is no selection; SelectionSource is not changed.
void FakeCompositor::ClearSelection() {
  impl_->Call([this] {
    for (wl_resource* device : impl_->DataDevices) {
      wl_data_device_send_selection(device, nullptr);
    }
  });
}

std::vector<std::string> FakeCompositor::Received() {
  return impl_->Call([this] { return impl_->Received; });
}

std::vector<SelectionRequest> FakeCompositor::Selections() {
  return impl_->Call([this] { return impl_->Selections; });
}

int FakeCompositor::Paste(const std::string& type) {
  return impl_->Call([this, type] {
    Impl& s = *impl_;
    int fds[2];
    // The source is tested first, so no pipe is opened when there is nothing to paste.
    if (s.SelectionSource == nullptr || pipe2(fds, O_CLOEXEC) != 0) return -1;
    wl_data_source_send_send(s.SelectionSource, type.c_str(), fds[1]);
    // The event carries its own duplicate of the write end. Ours must be closed, or the reader
    // would never see end of file after the client finishes. The caller owns the read end.
    close(fds[1]);
    return fds[0];
  });
}

std::vector<TokenRequest> FakeCompositor::TokenRequests() {
  return impl_->Call([this] {
    std::vector<TokenRequest> out;
    for (const auto& [resource, request] : impl_->Tokens) out.push_back(request);
    return out;
  });
}

// Goes by order of creation, not of commit: if the second token is committed before the first, it
// is answered only while the first is uncommitted or already answered. Throws when none is
// waiting.
void FakeCompositor::DeliverToken(const std::string& token) {
  impl_->Call([this, token] {
    for (auto& [resource, request] : impl_->Tokens) {
      if (request.Committed && !request.Answered) {
        request.Answered = true;
        xdg_activation_token_v1_send_done(resource, token.c_str());
        return;
      }
    }
    throw std::runtime_error("no token request waits for an answer");
  });
}

std::vector<ActivateRequest> FakeCompositor::Activations() {
  return impl_->Call([this] { return impl_->Activations; });
}

int FakeCompositor::LiveInhibitors() {
  return impl_->Call([this] { return static_cast<int>(impl_->Inhibitors.size()); });
}

// Counts up only, so together with LiveInhibitors a test can tell one kept inhibitor from one
// destroyed and made again.
int FakeCompositor::InhibitorsCreated() {
  return impl_->Call([this] { return impl_->InhibitorsCreated; });
}

void FakeCompositor::SetInhibitorActive(bool active) {
  impl_->Call([this, active] {
    for (wl_resource* i : impl_->Inhibitors) {
      if (active) {
        zwp_keyboard_shortcuts_inhibitor_v1_send_active(i);
      } else {
        zwp_keyboard_shortcuts_inhibitor_v1_send_inactive(i);
      }
    }
  });
}

std::vector<WarpRequest> FakeCompositor::Warps() {
  return impl_->Call([this] { return impl_->Warps; });
}

// Withdraws the global from the registry, while resources already bound from it live on and keep
// being served. Removing it twice, or one the options left out, throws.
void FakeCompositor::RemoveGlobal(Global global) {
  impl_->Call([this, global] {
    auto it = impl_->Globals.find(global);
    if (it == impl_->Globals.end()) throw std::runtime_error("no such global");
    wl_global_destroy(it->second);
    impl_->Globals.erase(it);
  });
}

// Holds what went through Dispatch, destructors included. Registry requests such as bind are
// handled inside libwayland and do not appear.
std::vector<std::string> FakeCompositor::Requests() {
  return impl_->Call([this] { return impl_->Requests; });
}

}  // namespace quarn::waylandinput::testing

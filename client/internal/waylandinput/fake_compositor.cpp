#include "client/internal/waylandinput/fake_compositor.h"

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

wl_resource* asResource(wl_object* o) { return reinterpret_cast<wl_resource*>(o); }

bool interfaceIs(wl_resource* r, const wl_interface& iface) {
  return r != nullptr && std::strcmp(wl_resource_get_class(r), iface.name) == 0;
}

// A file holding exactly `contents`, for keymap events.
int memfdWith(std::string_view contents) {
  int fd = memfd_create("fake-keymap", MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error("memfd_create failed");
  std::size_t done = 0;
  while (done < contents.size()) {
    ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    if (n <= 0) throw std::runtime_error("keymap write failed");
    done += static_cast<std::size_t>(n);
  }
  return fd;
}

void writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

struct FakeCompositor::Impl {
  explicit Impl(CompositorOptions o) : options(std::move(o)) {}

  CompositorOptions options;
  wl_display* display = nullptr;
  wl_client* client = nullptr;
  int client_fd = -1;
  int task_fd = -1;
  wl_event_source* task_source = nullptr;
  std::mutex mu;
  std::deque<std::function<void()>> tasks;
  std::jthread thread;

  // Server-thread state.
  xkb_context* xkb = nullptr;
  xkb_keymap* keymap = nullptr;
  xkb_state* state = nullptr;
  std::string keymap_text;
  std::map<Global, wl_global*> globals;
  std::vector<wl_resource*> surfaces;  // null once destroyed
  std::vector<wl_resource*> seats;
  std::vector<wl_resource*> keyboards;
  std::vector<wl_resource*> pointers;
  std::vector<wl_resource*> data_devices;
  std::vector<wl_resource*> inhibitors;
  std::vector<std::pair<wl_resource*, TokenRequest>> tokens;
  std::vector<ActivateRequest> activations;
  std::vector<WarpRequest> warps;
  std::vector<std::string> received;
  std::vector<std::string> requests;
  std::string offer_data;
  bool caps_keyboard = true;
  bool caps_pointer = true;
  int inhibitors_created = 0;
  int tokens_made = 0;
  std::uint32_t last_serial = 0;
  xkb_mod_mask_t mods[4] = {0, 0, 0, 0};

  // Runs f on the compositor's thread and waits for it.
  template <class F>
  auto call(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    {
      std::lock_guard lock(mu);
      tasks.emplace_back([&task] { task(); });
    }
    std::uint64_t one = 1;
    if (write(task_fd, &one, sizeof one) != sizeof one) throw std::runtime_error("eventfd write");
    return result.get();
  }

  static int runTasks(int fd, std::uint32_t, void* data) {
    auto* self = static_cast<Impl*>(data);
    std::uint64_t n = 0;
    if (read(fd, &n, sizeof n) < 0) return 0;
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(self->mu);
        if (self->tasks.empty()) break;
        task = std::move(self->tasks.front());
        self->tasks.pop_front();
      }
      task();
    }
    wl_display_flush_clients(self->display);
    return 0;
  }

  int surfaceIndex(wl_resource* surface) const {
    for (std::size_t i = 0; i < surfaces.size(); ++i) {
      if (surfaces[i] != nullptr && surfaces[i] == surface) return static_cast<int>(i);
    }
    return -1;
  }

  std::uint32_t nextSerial() { return last_serial = wl_display_next_serial(display); }

  static void forget(std::vector<wl_resource*>& list, wl_resource* r) { std::erase(list, r); }

  // Every resource of this compositor goes through dispatch, which handles
  // requests by name; destructors named "destroy" or "release" destroy.
  wl_resource* make(wl_client* c, const wl_interface* iface, int version, std::uint32_t id) {
    wl_resource* r = wl_resource_create(c, iface, version, id);
    if (r == nullptr) {
      wl_client_post_no_memory(c);
      return nullptr;
    }
    wl_resource_set_dispatcher(r, dispatch, this, this, destroyed);
    return r;
  }

  static int dispatch(const void* impl, void* target, std::uint32_t, const wl_message* msg,
                      wl_argument* args) {
    auto* self = static_cast<Impl*>(const_cast<void*>(impl));
    self->request(static_cast<wl_resource*>(target), msg->name, args);
    return 0;
  }

  static void destroyed(wl_resource* r) {
    auto* self = static_cast<Impl*>(wl_resource_get_user_data(r));
    for (auto& s : self->surfaces) {
      if (s == r) s = nullptr;
    }
    forget(self->seats, r);
    forget(self->keyboards, r);
    forget(self->pointers, r);
    forget(self->data_devices, r);
    forget(self->inhibitors, r);
    std::erase_if(self->tokens, [r](const auto& t) { return t.first == r; });
  }

  void request(wl_resource* r, std::string_view name, wl_argument* args) {
    requests.push_back(std::string(wl_resource_get_class(r)) + "." + std::string(name));
    wl_client* c = wl_resource_get_client(r);
    const int version = wl_resource_get_version(r);
    if (name == "destroy" || name == "release") {
      wl_resource_destroy(r);
      return;
    }
    if (interfaceIs(r, wl_compositor_interface)) {
      if (name == "create_surface") {
        surfaces.push_back(make(c, &wl_surface_interface, version, args[0].n));
      } else if (name == "create_region") {
        make(c, &wl_region_interface, 1, args[0].n);
      }
    } else if (interfaceIs(r, wl_seat_interface)) {
      if (name == "get_keyboard") {
        wl_resource* kb = make(c, &wl_keyboard_interface, version, args[0].n);
        if (kb == nullptr) return;
        keyboards.push_back(kb);
        sendKeymapTo(kb, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, keymap_text,
                     static_cast<std::uint32_t>(keymap_text.size()));
        if (version >= WL_KEYBOARD_REPEAT_INFO_SINCE_VERSION) {
          wl_keyboard_send_repeat_info(kb, options.RepeatRate, options.RepeatDelay);
        }
      } else if (name == "get_pointer") {
        if (wl_resource* p = make(c, &wl_pointer_interface, version, args[0].n)) {
          pointers.push_back(p);
        }
      } else if (name == "get_touch") {
        make(c, &wl_touch_interface, version, args[0].n);
      }
    } else if (interfaceIs(r, wl_data_device_manager_interface)) {
      if (name == "get_data_device") {
        if (wl_resource* d = make(c, &wl_data_device_interface, version, args[0].n)) {
          data_devices.push_back(d);
        }
      } else if (name == "create_data_source") {
        make(c, &wl_data_source_interface, version, args[0].n);
      }
    } else if (interfaceIs(r, wl_data_offer_interface)) {
      if (name == "receive") {
        received.emplace_back(args[0].s != nullptr ? args[0].s : "");
        writeAll(args[1].h, offer_data);
        close(args[1].h);
      }
    } else if (interfaceIs(r, xdg_activation_v1_interface)) {
      if (name == "get_activation_token") {
        if (wl_resource* t = make(c, &xdg_activation_token_v1_interface, version, args[0].n)) {
          tokens.emplace_back(t, TokenRequest{});
        }
      } else if (name == "activate") {
        activations.push_back(
            {args[0].s != nullptr ? args[0].s : "", surfaceIndex(asResource(args[1].o))});
      }
    } else if (interfaceIs(r, xdg_activation_token_v1_interface)) {
      tokenRequest(r, name, args);
    } else if (interfaceIs(r, zwp_keyboard_shortcuts_inhibit_manager_v1_interface)) {
      if (name == "inhibit_shortcuts") {
        wl_resource* i =
            make(c, &zwp_keyboard_shortcuts_inhibitor_v1_interface, version, args[0].n);
        if (i == nullptr) return;
        inhibitors.push_back(i);
        ++inhibitors_created;
        if (options.InhibitorActive) zwp_keyboard_shortcuts_inhibitor_v1_send_active(i);
      }
    } else if (interfaceIs(r, wp_pointer_warp_v1_interface)) {
      if (name == "warp_pointer") {
        wl_resource* pointer = asResource(args[1].o);
        warps.push_back({surfaceIndex(asResource(args[0].o)), args[2].f, args[3].f, args[4].u,
                         std::ranges::find(pointers, pointer) != pointers.end()});
      }
    }
  }

  void tokenRequest(wl_resource* r, std::string_view name, wl_argument* args) {
    auto it = std::ranges::find_if(tokens, [r](const auto& t) { return t.first == r; });
    if (it == tokens.end()) return;
    TokenRequest& t = it->second;
    if (name == "set_serial") {
      t.Serial = args[0].u;
      t.SeatGiven = args[1].o != nullptr;
    } else if (name == "set_surface") {
      t.Surface = surfaceIndex(asResource(args[0].o));
    } else if (name == "commit") {
      t.Committed = true;
      if (options.DeliverTokens) {
        t.Answered = true;
        xdg_activation_token_v1_send_done(r, ("token-" + std::to_string(++tokens_made)).c_str());
      }
    }
  }

  void sendKeymapTo(wl_resource* kb, std::uint32_t format, std::string_view contents,
                    std::uint32_t size) {
    int fd = memfdWith(contents);
    wl_keyboard_send_keymap(kb, format, fd, size);
    close(fd);
  }

  // Not an input event: LastSerial stays the serial of the key or enter.
  void sendModifiers() {
    std::uint32_t serial = wl_display_next_serial(display);
    for (wl_resource* kb : keyboards) {
      wl_keyboard_send_modifiers(kb, serial, mods[0], mods[1], mods[2], mods[3]);
    }
  }

  // Reads the modifiers from the keyboard state; true when they changed.
  bool updateMods() {
    xkb_mod_mask_t now[4] = {
        xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED),
        xkb_state_serialize_mods(state, XKB_STATE_MODS_LATCHED),
        xkb_state_serialize_mods(state, XKB_STATE_MODS_LOCKED),
        xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE),
    };
    bool changed = !std::equal(std::begin(now), std::end(now), std::begin(mods));
    std::copy(std::begin(now), std::end(now), std::begin(mods));
    return changed;
  }

  void sendCapabilities(wl_resource* seat) {
    std::uint32_t caps = 0;
    if (caps_keyboard) caps |= WL_SEAT_CAPABILITY_KEYBOARD;
    if (caps_pointer) caps |= WL_SEAT_CAPABILITY_POINTER;
    wl_seat_send_capabilities(seat, caps);
  }

  template <Global G>
  static void bindGlobal(wl_client* c, void* data, std::uint32_t version, std::uint32_t id) {
    auto* self = static_cast<Impl*>(data);
    self->bound(G, c, static_cast<int>(version), id);
  }

  static void bindCompositor(wl_client* c, void* data, std::uint32_t version, std::uint32_t id) {
    static_cast<Impl*>(data)->make(c, &wl_compositor_interface, static_cast<int>(version), id);
  }

  void bound(Global g, wl_client* c, int version, std::uint32_t id) {
    switch (g) {
      case Global::kSeat:
        if (wl_resource* seat = make(c, &wl_seat_interface, version, id)) {
          seats.push_back(seat);
          sendCapabilities(seat);
        }
        break;
      case Global::kDataDeviceManager:
        make(c, &wl_data_device_manager_interface, version, id);
        break;
      case Global::kActivation:
        make(c, &xdg_activation_v1_interface, version, id);
        break;
      case Global::kInhibitManager:
        make(c, &zwp_keyboard_shortcuts_inhibit_manager_v1_interface, version, id);
        break;
      case Global::kPointerWarp:
        make(c, &wp_pointer_warp_v1_interface, version, id);
        break;
    }
  }

  // Compiles the layout into the keymap sent to keyboards, with a fresh state.
  void compileKeymap(const std::string& layout, const std::string& variant) {
    xkb_rule_names names{"evdev", "pc105", layout.c_str(), variant.c_str(), ""};
    xkb_keymap* compiled = xkb_keymap_new_from_names(xkb, &names, {});
    if (compiled == nullptr) throw std::runtime_error("keymap does not compile");
    xkb_state_unref(state);
    xkb_keymap_unref(keymap);
    keymap = compiled;
    state = xkb_state_new(keymap);
    char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    keymap_text.assign(text, std::strlen(text) + 1);  // with its NUL
    std::free(text);
  }

  void start() {
    display = wl_display_create();
    if (display == nullptr) throw std::runtime_error("wl_display_create failed");
    xkb = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    if (xkb == nullptr) throw std::runtime_error("xkb_context_new failed");
    compileKeymap(options.Layout, options.Variant);
    caps_keyboard = options.Keyboard;
    caps_pointer = options.Pointer;

    wl_global_create(display, &wl_compositor_interface, 4, this, bindCompositor);
    globals[Global::kSeat] =
        wl_global_create(display, &wl_seat_interface, 7, this, bindGlobal<Global::kSeat>);
    if (options.DataDevice) {
      globals[Global::kDataDeviceManager] =
          wl_global_create(display, &wl_data_device_manager_interface, 3, this,
                           bindGlobal<Global::kDataDeviceManager>);
    }
    if (options.Activation) {
      globals[Global::kActivation] = wl_global_create(display, &xdg_activation_v1_interface, 1,
                                                      this, bindGlobal<Global::kActivation>);
    }
    if (options.InhibitManager) {
      globals[Global::kInhibitManager] =
          wl_global_create(display, &zwp_keyboard_shortcuts_inhibit_manager_v1_interface, 1, this,
                           bindGlobal<Global::kInhibitManager>);
    }
    if (options.PointerWarp) {
      globals[Global::kPointerWarp] = wl_global_create(display, &wp_pointer_warp_v1_interface, 1,
                                                       this, bindGlobal<Global::kPointerWarp>);
    }

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      throw std::runtime_error("socketpair failed");
    }
    client = wl_client_create(display, fds[0]);
    client_fd = fds[1];
    task_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (client == nullptr || task_fd < 0) throw std::runtime_error("client set-up failed");
    task_source = wl_event_loop_add_fd(wl_display_get_event_loop(display), task_fd,
                                       WL_EVENT_READABLE, runTasks, this);
    thread = std::jthread([this] {
      // A client that closes the clipboard pipe early must not end the test
      // process: the write then fails with EPIPE instead.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      wl_display_run(display);
    });
  }

  void stop() {
    if (thread.joinable()) {
      call([this] { wl_display_terminate(display); });
      thread.join();
    }
    if (task_source != nullptr) wl_event_source_remove(task_source);
    if (display != nullptr) {
      wl_display_destroy_clients(display);
      wl_display_destroy(display);
    }
    if (task_fd >= 0) close(task_fd);
    if (client_fd >= 0) close(client_fd);
    xkb_state_unref(state);
    xkb_keymap_unref(keymap);
    xkb_context_unref(xkb);
  }
};

FakeCompositor::FakeCompositor(CompositorOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->start();
}

FakeCompositor::~FakeCompositor() { impl_->stop(); }

int FakeCompositor::TakeClientFd() { return std::exchange(impl_->client_fd, -1); }

void FakeCompositor::KeyboardEnter(int surface, const std::vector<std::uint32_t>& keys) {
  impl_->call([this, surface, keys] {
    Impl& s = *impl_;
    wl_resource* target = surface >= 0 && static_cast<std::size_t>(surface) < s.surfaces.size()
                              ? s.surfaces[static_cast<std::size_t>(surface)]
                              : nullptr;
    if (target == nullptr) throw std::runtime_error("no such surface");
    wl_array array;
    wl_array_init(&array);
    for (std::uint32_t k : keys) {
      auto* slot = static_cast<std::uint32_t*>(wl_array_add(&array, sizeof k));
      *slot = k;
      xkb_state_update_key(s.state, k + 8, XKB_KEY_DOWN);
    }
    s.updateMods();
    std::uint32_t serial = s.nextSerial();
    for (wl_resource* kb : s.keyboards) {
      if (wl_resource_get_client(kb) == wl_resource_get_client(target)) {
        wl_keyboard_send_enter(kb, serial, target, &array);
      }
    }
    wl_array_release(&array);
    s.sendModifiers();
  });
}

void FakeCompositor::KeyboardLeave() {
  impl_->call([this] {
    Impl& s = *impl_;
    std::uint32_t serial = s.nextSerial();
    for (wl_resource* kb : s.keyboards) {
      wl_keyboard_send_leave(kb, serial, s.surfaces.empty() ? nullptr : s.surfaces[0]);
    }
  });
}

void FakeCompositor::Key(std::uint32_t code, bool pressed, std::uint32_t time) {
  impl_->call([this, code, pressed, time] {
    Impl& s = *impl_;
    xkb_state_update_key(s.state, code + 8, pressed ? XKB_KEY_DOWN : XKB_KEY_UP);
    std::uint32_t serial = s.nextSerial();
    for (wl_resource* kb : s.keyboards) {
      wl_keyboard_send_key(
          kb, serial, time, code,
          pressed ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    }
    if (s.updateMods()) s.sendModifiers();
  });
}

void FakeCompositor::Modifiers(std::uint32_t depressed, std::uint32_t latched, std::uint32_t locked,
                               std::uint32_t group) {
  impl_->call([this, depressed, latched, locked, group] {
    Impl& s = *impl_;
    s.mods[0] = depressed;
    s.mods[1] = latched;
    s.mods[2] = locked;
    s.mods[3] = group;
    s.sendModifiers();
  });
}

void FakeCompositor::RepeatInfo(std::int32_t rate, std::int32_t delay) {
  impl_->call([this, rate, delay] {
    for (wl_resource* kb : impl_->keyboards) wl_keyboard_send_repeat_info(kb, rate, delay);
  });
}

void FakeCompositor::SendKeymap(std::uint32_t format, std::string_view contents,
                                std::uint32_t announced_size) {
  impl_->call([this, format, contents, announced_size] {
    for (wl_resource* kb : impl_->keyboards) {
      impl_->sendKeymapTo(kb, format, contents, announced_size);
    }
  });
}

void FakeCompositor::SetLayout(const std::string& layout, const std::string& variant) {
  impl_->call([this, layout, variant] {
    Impl& s = *impl_;
    s.compileKeymap(layout, variant);
    for (wl_resource* kb : s.keyboards) {
      s.sendKeymapTo(kb, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, s.keymap_text,
                     static_cast<std::uint32_t>(s.keymap_text.size()));
    }
  });
}

void FakeCompositor::SetCapabilities(bool keyboard, bool pointer) {
  impl_->call([this, keyboard, pointer] {
    impl_->caps_keyboard = keyboard;
    impl_->caps_pointer = pointer;
    for (wl_resource* seat : impl_->seats) impl_->sendCapabilities(seat);
  });
}

std::uint32_t FakeCompositor::LastSerial() {
  return impl_->call([this] { return impl_->last_serial; });
}

void FakeCompositor::PointerEnter(int surface) {
  impl_->call([this, surface] {
    Impl& s = *impl_;
    wl_resource* target = s.surfaces.at(static_cast<std::size_t>(surface));
    std::uint32_t serial = s.nextSerial();
    for (wl_resource* p : s.pointers) {
      wl_pointer_send_enter(p, serial, target, wl_fixed_from_int(1), wl_fixed_from_int(1));
      if (wl_resource_get_version(p) >= WL_POINTER_FRAME_SINCE_VERSION) wl_pointer_send_frame(p);
    }
  });
}

void FakeCompositor::PointerLeave() {
  impl_->call([this] {
    Impl& s = *impl_;
    std::uint32_t serial = s.nextSerial();
    for (wl_resource* p : s.pointers) {
      wl_pointer_send_leave(p, serial, s.surfaces.empty() ? nullptr : s.surfaces[0]);
      if (wl_resource_get_version(p) >= WL_POINTER_FRAME_SINCE_VERSION) wl_pointer_send_frame(p);
    }
  });
}

void FakeCompositor::PointerButton(bool pressed) {
  impl_->call([this, pressed] {
    Impl& s = *impl_;
    std::uint32_t serial = s.nextSerial();
    for (wl_resource* p : s.pointers) {
      wl_pointer_send_button(
          p, serial, 0, 0x110,
          pressed ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
    }
  });
}

void FakeCompositor::OfferSelection(const std::vector<std::string>& types,
                                    const std::string& data) {
  impl_->call([this, types, data] {
    Impl& s = *impl_;
    s.offer_data = data;
    for (wl_resource* device : s.data_devices) {
      wl_resource* offer = s.make(wl_resource_get_client(device), &wl_data_offer_interface,
                                  wl_resource_get_version(device), 0);
      if (offer == nullptr) continue;
      wl_data_device_send_data_offer(device, offer);
      for (const auto& type : types) wl_data_offer_send_offer(offer, type.c_str());
      wl_data_device_send_selection(device, offer);
    }
  });
}

void FakeCompositor::ClearSelection() {
  impl_->call([this] {
    for (wl_resource* device : impl_->data_devices) {
      wl_data_device_send_selection(device, nullptr);
    }
  });
}

std::vector<std::string> FakeCompositor::Received() {
  return impl_->call([this] { return impl_->received; });
}

std::vector<TokenRequest> FakeCompositor::TokenRequests() {
  return impl_->call([this] {
    std::vector<TokenRequest> out;
    for (const auto& [resource, request] : impl_->tokens) out.push_back(request);
    return out;
  });
}

void FakeCompositor::DeliverToken(const std::string& token) {
  impl_->call([this, token] {
    for (auto& [resource, request] : impl_->tokens) {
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
  return impl_->call([this] { return impl_->activations; });
}

int FakeCompositor::LiveInhibitors() {
  return impl_->call([this] { return static_cast<int>(impl_->inhibitors.size()); });
}

int FakeCompositor::InhibitorsCreated() {
  return impl_->call([this] { return impl_->inhibitors_created; });
}

void FakeCompositor::SetInhibitorActive(bool active) {
  impl_->call([this, active] {
    for (wl_resource* i : impl_->inhibitors) {
      if (active) {
        zwp_keyboard_shortcuts_inhibitor_v1_send_active(i);
      } else {
        zwp_keyboard_shortcuts_inhibitor_v1_send_inactive(i);
      }
    }
  });
}

std::vector<WarpRequest> FakeCompositor::Warps() {
  return impl_->call([this] { return impl_->warps; });
}

void FakeCompositor::RemoveGlobal(Global global) {
  impl_->call([this, global] {
    auto it = impl_->globals.find(global);
    if (it == impl_->globals.end()) throw std::runtime_error("no such global");
    wl_global_destroy(it->second);
    impl_->globals.erase(it);
  });
}

std::vector<std::string> FakeCompositor::Requests() {
  return impl_->call([this] { return impl_->requests; });
}

}  // namespace quarn::waylandinput::testing

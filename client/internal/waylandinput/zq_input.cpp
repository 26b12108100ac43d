// The native input client: plain C-style code over wayland-client and
// xkbcommon. Every listener runs inside zq_input_pump or the round trips of
// zq_input_new, on the window's task, so nothing here takes a lock.
#include "client/internal/waylandinput/zq_input.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include <wayland-client.h>
#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

#include "client/internal/waylandinput/clipboard_writes.h"
#include "client/internal/waylandinput/zq_input_internal.h"
#include "keyboard-shortcuts-inhibit-unstable-v1-client-protocol.h"
#include "pointer-warp-v1-client-protocol.h"
#include "xdg-activation-v1-client-protocol.h"

namespace {

// Room for the events between two full drains by zq_input_next. Running out is fatal to the
// client, see append.
constexpr int kEventCapacity = 256;
// Codes from 256 up are still reported as key events but are not remembered as held. The codes in
// kModifierCodes all lie below this, so they can index held directly.
constexpr int kHeldCodes = 256;
constexpr int kTypeSize = 96;
// 16 MiB, the largest keymap that acceptKeymap will map and parse.
constexpr uint32_t kMaxKeymapBytes = 16u << 20;
// Version 5 is where wl_seat gains its release request; the keyboard and pointer made from the
// seat inherit its version.
constexpr uint32_t kMaxSeatVersion = 5;
// Repeats per second. The cap keeps the interval 1000 / rate at 10 ms or more.
constexpr int kMaxRepeatRate = 100;
// Left and right Control, Shift, Alt and Super, replayed in this order.
constexpr uint32_t kModifierCodes[] = {29, 97, 42, 54, 56, 100, 125, 126};

}  // namespace

// NOLINTBEGIN(readability-identifier-naming): C records of the zq_ layer keep C names.
struct zq_input {
  // The display and the surface belong to the caller and are not destroyed here; the other Wayland
  // objects below are ours.
  wl_display* display;
  wl_surface* surface;
  wl_event_queue* queue;
  wl_registry* registry;
  wl_seat* seat;
  wl_keyboard* keyboard;
  wl_pointer* pointer;
  wp_pointer_warp_v1* warp;
  // Serial of the last pointer enter on our surface; 0 while it is elsewhere.
  uint32_t pointer_serial;
  // Registry names are kept so that registryGlobalRemove can tell which global went away.
  uint32_t warp_name;
  wl_data_device_manager* data_device_manager;
  wl_data_device* data_device;
  wl_data_offer* selection_offer;
  // The newest offer, not yet a selection, and the best text type it offers.
  wl_data_offer* pending_offer;
  char pending_type[kTypeSize];
  // Text type to ask the selection for; empty when it offers no text.
  char selection_type[kTypeSize];
  // Rank of pending_type, where lower is better; kNoTextRank while no text type has been seen.
  int pending_rank;
  xdg_activation_v1* activation;
  // The activation request still waiting for its answer; null when a new one may be made.
  xdg_activation_token_v1* token_request;
  // Serial of the latest key, focus, pointer enter or button event, sent along with an activation
  // request; 0 before the first.
  uint32_t last_serial;
  // Serial of the keyboard's latest enter on our surface or key, for the
  // selection we set; 0 before the first.
  uint32_t keyboard_serial;
  // The selection we offer, and what serves its pastes (made with it).
  wl_data_source* source;
  quarn::waylandinput::internal::ClipboardWrites* writes;
  zwp_keyboard_shortcuts_inhibit_manager_v1* inhibit_manager;
  zwp_keyboard_shortcuts_inhibitor_v1* inhibitor;
  xkb_context* xkb;
  xkb_keymap* keymap;
  xkb_state* state;
  xkb_compose_table* compose_table;
  xkb_compose_state* compose_state;
  // Filled from the front by append and read from read_index by zq_input_next. It is not a ring:
  // space comes back only when all of it has been read.
  zq_input_event events[kEventCapacity];
  int count;
  int read_index;
  // Once set it stays set, and zq_input_pump returns -1 from then on.
  int failed;
  int focus;
  int capture;
  // Set once the held modifiers have been replayed for the current capture, so that a repeated
  // call does not send them twice.
  int replayed;
  // Indexed by key code, 1 while the key is down. Kept up without a capture too, because the
  // replay at its start reads it.
  uint8_t held[kHeldCodes];
  uint32_t seat_name;
  uint32_t inhibit_name;
  // Wide enough for any 32-bit key code; -1 when nothing repeats.
  int64_t repeat_key;
  int repeat_rate;
  int repeat_delay;
  // Time in milliseconds, on the clock of nowMs, at which the next local repeat is due.
  int64_t next_repeat;
  zq_input_clock clock;
  void* clock_context;
};
// NOLINTEND(readability-identifier-naming)

namespace {

using quarn::waylandinput::internal::kMaxTypeBytes;
using quarn::waylandinput::internal::kNoTextRank;

// Whole milliseconds: 12 s and 345678901 ns give 12345. The widening comes before the
// multiplication so that a 32-bit time_t could not overflow.
int64_t monotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The clock set by the caller replaces the system's. Repeat times are only compared with values
// from here, never with the compositor's event times.
int64_t nowMs(zq_input* c) {
  return c->clock != nullptr ? c->clock(c->clock_context) : monotonicMs();
}

// The next free record, zero-filled, or null when the buffer is full (which
// fails the client: a lost key release would leave a key stuck).
zq_input_event* append(zq_input* c, int32_t kind) {
  if (c->count >= kEventCapacity) {
    c->failed = 1;
    return nullptr;
  }
  zq_input_event* e = &c->events[c->count++];
  std::memset(e, 0, sizeof *e);
  e->kind = kind;
  return e;
}

void flush(zq_input* c) { wl_display_flush(c->display); }

// Cuts src to dst_size - 1 bytes and always terminates it. dst_size must be at least 1, or the
// subtraction would wrap.
void copyBounded(char* dst, std::size_t dst_size, const char* src) {
  std::size_t n = strnlen(src, dst_size - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// Keycodes of the keymap are evdev codes plus 8.
xkb_keycode_t xkbKeycode(uint32_t code) {
  // Code 30 becomes 38. The top eight values would wrap round to small, valid-looking keycodes, so
  // they become the invalid one instead.
  return code <= UINT32_MAX - 8 ? code + 8 : XKB_KEYCODE_INVALID;
}

bool modActive(xkb_state* state, const char* name, xkb_state_component kind) {
  // xkbcommon answers -1 for a modifier the keymap does not know, which must count as inactive;
  // hence the comparison with 0.
  return xkb_state_mod_name_is_active(state, name, kind) > 0;
}

// Clearing the pointer makes this harmless to repeat and lets zq_input_capture create a new
// inhibitor later.
void destroyInhibitor(zq_input* c) {
  if (c->inhibitor != nullptr) {
    zwp_keyboard_shortcuts_inhibitor_v1_destroy(c->inhibitor);
    c->inhibitor = nullptr;
  }
}

void releasePointer(zq_input* c) {
  if (c->pointer == nullptr) return;
  // The release request tells the compositor to drop its side as well. Older versions lack it, and
  // there only the local object can be destroyed.
  if (wl_pointer_get_version(c->pointer) >= WL_POINTER_RELEASE_SINCE_VERSION) {
    wl_pointer_release(c->pointer);
  } else {
    wl_pointer_destroy(c->pointer);
  }
  c->pointer = nullptr;
}

void releaseKeyboard(zq_input* c) {
  if (c->keyboard == nullptr) return;
  if (wl_keyboard_get_version(c->keyboard) >= WL_KEYBOARD_RELEASE_SINCE_VERSION) {
    wl_keyboard_release(c->keyboard);
  } else {
    wl_keyboard_destroy(c->keyboard);
  }
  c->keyboard = nullptr;
}

// Forgets the offer without destroying it: the caller has either destroyed it already or moved it
// to selection_offer.
void resetPending(zq_input* c) {
  c->pending_offer = nullptr;
  c->pending_type[0] = '\0';
  c->pending_rank = kNoTextRank;
}

// UTF-8 from xkbcommon into the record's text field. The library cuts a text
// that does not fit wherever the field ends; we cut it back to the last whole
// character so that the record always holds valid UTF-8.
template <class Get>
void fillText(char* out, Get get) {
  out[0] = '\0';
  // The return value is the length the whole text needs without its terminator, so a value equal
  // to the field size already means that the text was cut.
  int n = get(out, static_cast<std::size_t>(ZQ_INPUT_TEXT_SIZE));
  if (n <= 0) {
    out[0] = '\0';
  } else if (n >= ZQ_INPUT_TEXT_SIZE) {
    std::size_t keep = quarn::waylandinput::internal::utf8Prefix(
        std::string_view(out, ZQ_INPUT_TEXT_SIZE - 1), ZQ_INPUT_TEXT_SIZE - 1);
    out[keep] = '\0';
  }
}

// Text of one press, passed through the compose sequence first. With a dead acute followed by e,
// the first press is COMPOSING and leaves the text empty, and the second is COMPOSED and yields
// the two bytes of é. Without a compose state, or when the sequence has nothing to say, the key's
// own text is used.
void keyText(zq_input* c, xkb_keycode_t keycode, char* out) {
  out[0] = '\0';
  if (c->compose_state != nullptr) {
    xkb_keysym_t sym = xkb_state_key_get_one_sym(c->state, keycode);
    // Keysyms the compose machine ignores, such as modifiers, skip the switch, so pressing Shift
    // in mid-sequence does not break the sequence.
    if (xkb_compose_state_feed(c->compose_state, sym) == XKB_COMPOSE_FEED_ACCEPTED) {
      switch (xkb_compose_state_get_status(c->compose_state)) {
        case XKB_COMPOSE_COMPOSED:
          fillText(out, [c](char* buf, std::size_t size) {
            return xkb_compose_state_get_utf8(c->compose_state, buf, size);
          });
          xkb_compose_state_reset(c->compose_state);
          return;
        // The key that breaks a sequence produces no text either; the reset lets the next press
        // start afresh.
        case XKB_COMPOSE_CANCELLED:
          xkb_compose_state_reset(c->compose_state);
          return;
        case XKB_COMPOSE_COMPOSING:
          return;
        case XKB_COMPOSE_NOTHING:
          break;
      }
    }
  }
  fillText(out, [c, keycode](char* buf, std::size_t size) {
    return xkb_state_key_get_utf8(c->state, keycode, buf, size);
  });
}

// One key press, release or local repeat while focused.
void handleKey(zq_input* c, uint32_t serial, uint32_t time, uint32_t code, uint32_t key_state) {
  // Without a keymap there is no state to ask for modifiers or text.
  if (!c->focus || c->state == nullptr) return;
  // Local repeats pass serial 0, as no compositor event stands behind them, and must not overwrite
  // the last real serial.
  if (serial != 0) c->last_serial = c->keyboard_serial = serial;
  bool pressed = key_state != 0;
  if (code < kHeldCodes) c->held[code] = pressed ? 1 : 0;
  xkb_keycode_t keycode = xkbKeycode(code);
  if (pressed) {
    // A new repeating key takes over from the previous one, while a key that does not repeat, such
    // as a modifier, leaves the running repeat alone.
    if (c->capture && c->repeat_rate > 0 && xkb_keymap_key_repeats(c->keymap, keycode) == 1) {
      c->repeat_key = code;
      c->next_repeat = nowMs(c) + c->repeat_delay;
    }
  } else if (static_cast<int64_t>(code) == c->repeat_key) {
    c->repeat_key = -1;
  }

  zq_input_event* e = append(c, ZQ_INPUT_KEY);
  if (e == nullptr) return;
  // The modifiers come from the masks last set by keyboardModifiers; the key itself does not
  // change the xkb state here.
  const bool ctrl = modActive(c->state, XKB_MOD_NAME_CTRL, XKB_STATE_MODS_EFFECTIVE);
  const bool alt = modActive(c->state, XKB_MOD_NAME_ALT, XKB_STATE_MODS_EFFECTIVE);
  const bool shift = modActive(c->state, XKB_MOD_NAME_SHIFT, XKB_STATE_MODS_EFFECTIVE);
  const bool super = modActive(c->state, XKB_MOD_NAME_LOGO, XKB_STATE_MODS_EFFECTIVE);
  e->code = code;
  e->down = pressed ? 1 : 0;
  e->time = time;
  // Shift alone is no shortcut, since it takes part in ordinary typing. Ctrl with code 46 gives
  // shortcut 1 and no text; Shift with code 46 gives shortcut 0 and the shifted letter.
  e->shortcut = (ctrl || alt || super) ? 1 : 0;
  e->modifiers = (alt ? ZQ_INPUT_MOD_ALT : 0) | (shift ? ZQ_INPUT_MOD_SHIFT : 0) |
                 (ctrl ? ZQ_INPUT_MOD_CONTROL : 0) | (super ? ZQ_INPUT_MOD_SUPER : 0);
  // Releases, shortcuts and keys outside a capture never reach the compose state, so they cannot
  // disturb a sequence under way.
  if (c->capture && pressed && !e->shortcut) keyText(c, keycode, e->text);
}

// At most one repeat of the held key per pump, once it is due.
void localRepeat(zq_input* c) {
  if (c->repeat_key < 0 || c->repeat_rate <= 0) return;
  int64_t now = nowMs(c);
  if (now < c->next_repeat) return;
  // The repeat goes through handleKey as another press, so it carries current modifiers and text.
  // Its time is the low 32 bits of our own clock.
  handleKey(c, 0, static_cast<uint32_t>(now), static_cast<uint32_t>(c->repeat_key), 1);
  // Replaces the initial delay that handleKey has just set again. With delay 400 and rate 25, a
  // press at 1000 is due at 1400; a pump at 1430 emits one repeat and sets 1470. Intervals missed
  // by a late pump are not made up.
  c->next_repeat = now + 1000 / c->repeat_rate;
}

// Keymap ----------------------------------------------------------------------

bool acceptKeymap(zq_input* c, uint32_t format, int32_t fd, uint32_t size) {
  // Takes over fd and closes it on every path. A size of 0 is refused here, which also keeps the
  // read of text[size - 1] below in range.
  if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 || size < 1 || size > kMaxKeymapBytes) {
    if (fd >= 0) close(fd);
    return false;
  }
  // Mapping past the end of the file would fault on the first read, so the
  // announced size must lie within the file.
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(size)) {
    close(fd);
    return false;
  }
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  // The mapping stays valid after its descriptor is closed.
  close(fd);
  if (map == MAP_FAILED) return false;
  const char* text = static_cast<const char*>(map);
  // xkbcommon reads the text as a C string, so the terminator must lie within the mapping.
  if (text[size - 1] != '\0') {
    munmap(map, size);
    return false;
  }
  xkb_keymap* keymap = xkb_keymap_new_from_string(c->xkb, text, XKB_KEYMAP_FORMAT_TEXT_V1,
                                                  XKB_KEYMAP_COMPILE_NO_FLAGS);
  munmap(map, size);
  if (keymap == nullptr) return false;
  xkb_state* state = xkb_state_new(keymap);
  if (state == nullptr) {
    xkb_keymap_unref(keymap);
    return false;
  }
  // The old pair is dropped only after both new objects exist, so a failure above leaves keymap
  // and state matching each other. On the first keymap both are null, which unref accepts.
  xkb_state_unref(c->state);
  xkb_keymap_unref(c->keymap);
  c->keymap = keymap;
  c->state = state;
  return true;
}

// Listeners -------------------------------------------------------------------

void keyboardKeymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
  auto* c = static_cast<zq_input*>(data);
  // Without the current keymap, text and modifiers would be wrong, so a refused one fails the
  // client even if an earlier keymap is still loaded.
  if (!acceptKeymap(c, format, fd, size)) c->failed = 1;
}

void keyboardEnter(void* data, wl_keyboard*, uint32_t serial, wl_surface* surface, wl_array* keys) {
  auto* c = static_cast<zq_input*>(data);
  c->focus = (surface != nullptr && surface == c->surface) ? 1 : 0;
  // The compositor lists the keys already down. They replace whatever was held before, and must be
  // in place before zq_input_capture replays modifiers from them.
  std::memset(c->held, 0, sizeof c->held);
  if (keys != nullptr && keys->data != nullptr) {
    const auto* codes = static_cast<const uint32_t*>(keys->data);
    for (std::size_t i = 0; i < keys->size / sizeof(uint32_t); ++i) {
      if (codes[i] < kHeldCodes) c->held[codes[i]] = 1;
    }
  }
  if (!c->focus) return;
  c->last_serial = c->keyboard_serial = serial;
  // The focus event goes in first, so the reader sees replayed modifiers after it.
  if (zq_input_event* e = append(c, ZQ_INPUT_FOCUS)) e->down = 1;
  // Applies a capture that was asked for while we had no focus; with capture off it only confirms
  // that state.
  zq_input_capture(c, c->capture);
}

// Ends the capture as well, so the caller has to ask for it again. Leaving a surface that was not
// ours finds focus at 0 and reports nothing. The event's down stays 0 from append, which is what
// marks the loss.
void keyboardLeave(void* data, wl_keyboard*, uint32_t, wl_surface*) {
  auto* c = static_cast<zq_input*>(data);
  if (!c->focus) return;
  c->focus = 0;
  zq_input_capture(c, 0);
  if (c->compose_state != nullptr) xkb_compose_state_reset(c->compose_state);
  append(c, ZQ_INPUT_FOCUS);
}

void keyboardKey(void* data, wl_keyboard*, uint32_t serial, uint32_t time, uint32_t key,
                 uint32_t state) {
  handleKey(static_cast<zq_input*>(data), serial, time, key, state);
}

void keyboardModifiers(void* data, wl_keyboard*, uint32_t, uint32_t depressed, uint32_t latched,
                       uint32_t locked, uint32_t group) {
  auto* c = static_cast<zq_input*>(data);
  if (c->state == nullptr) return;
  // The compositor sends the complete modifier masks, so they replace the state rather than add to
  // it. Its group goes in as the locked layout.
  xkb_state_update_mask(c->state, depressed, latched, locked, 0, 0, group);
  zq_input_event* e = append(c, ZQ_INPUT_LOCK_KEYS);
  if (e == nullptr) return;
  // Caps Lock is bit 1 and Num Lock is bit 2, so both together give 3. The event is sent on every
  // modifier change, whether or not a lock changed.
  e->code = (modActive(c->state, XKB_MOD_NAME_CAPS, XKB_STATE_MODS_LOCKED) ? 1u : 0u) |
            (modActive(c->state, XKB_MOD_NAME_NUM, XKB_STATE_MODS_LOCKED) ? 2u : 0u);
}

// Rate 0 means no repeating and also stops a repeat under way. A rate of 250 becomes 100 and a
// delay of 0 becomes 1. Until this event arrives the rate is 0, so nothing repeats.
void keyboardRepeatInfo(void* data, wl_keyboard*, int32_t rate, int32_t delay) {
  auto* c = static_cast<zq_input*>(data);
  c->repeat_rate = rate < 0 ? 0 : (rate > kMaxRepeatRate ? kMaxRepeatRate : rate);
  c->repeat_delay = delay <= 0 ? 1 : delay;
  if (c->repeat_rate <= 0) c->repeat_key = -1;
}

const wl_keyboard_listener kKeyboardListener = {
    .keymap = keyboardKeymap,
    .enter = keyboardEnter,
    .leave = keyboardLeave,
    .key = keyboardKey,
    .modifiers = keyboardModifiers,
    .repeat_info = keyboardRepeatInfo,
};

// Only our own surface counts, because the serial stored here is what zq_input_warp must present.
void pointerEnter(void* data, wl_pointer*, uint32_t serial, wl_surface* surface, wl_fixed_t,
                  wl_fixed_t) {
  auto* c = static_cast<zq_input*>(data);
  if (surface == nullptr || surface != c->surface) return;
  c->last_serial = serial;
  c->pointer_serial = serial;
}

void pointerLeave(void* data, wl_pointer*, uint32_t, wl_surface* surface) {
  auto* c = static_cast<zq_input*>(data);
  if (surface != nullptr && surface == c->surface) c->pointer_serial = 0;
}

// Buttons update last_serial alone. keyboard_serial stays with keyboard events, as the selection
// is set with it.
void pointerButton(void* data, wl_pointer*, uint32_t serial, uint32_t, uint32_t, uint32_t) {
  static_cast<zq_input*>(data)->last_serial = serial;
}

// The empty handlers are needed: libwayland aborts when an event arrives for a listener entry that
// is null.
const wl_pointer_listener kPointerListener = {
    .enter = pointerEnter,
    .leave = pointerLeave,
    .motion = [](void*, wl_pointer*, uint32_t, wl_fixed_t, wl_fixed_t) {},
    .button = pointerButton,
    .axis = [](void*, wl_pointer*, uint32_t, uint32_t, wl_fixed_t) {},
    .frame = [](void*, wl_pointer*) {},
    .axis_source = [](void*, wl_pointer*, uint32_t) {},
    .axis_stop = [](void*, wl_pointer*, uint32_t, uint32_t) {},
    .axis_discrete = [](void*, wl_pointer*, uint32_t, int32_t) {},
    .axis_value120 = [](void*, wl_pointer*, uint32_t, int32_t) {},
};

// Creates and releases devices as the seat gains and loses them; a capability that has not changed
// is left as it is. Losing the keyboard is reported as a loss of focus and does not fail the
// client, since the seat may announce one again.
void seatCapabilities(void* data, wl_seat* seat, uint32_t caps) {
  auto* c = static_cast<zq_input*>(data);
  const bool has_pointer = (caps & WL_SEAT_CAPABILITY_POINTER) != 0;
  const bool has_keyboard = (caps & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
  if (has_pointer && c->pointer == nullptr) {
    c->pointer = wl_seat_get_pointer(seat);
    if (c->pointer != nullptr) wl_pointer_add_listener(c->pointer, &kPointerListener, c);
  } else if (!has_pointer && c->pointer != nullptr) {
    releasePointer(c);
  }
  if (has_keyboard && c->keyboard == nullptr) {
    c->keyboard = wl_seat_get_keyboard(seat);
    if (c->keyboard == nullptr) {
      c->failed = 1;
    } else {
      wl_keyboard_add_listener(c->keyboard, &kKeyboardListener, c);
    }
  } else if (!has_keyboard && c->keyboard != nullptr) {
    c->focus = 0;
    // Stops the repeat and removes the inhibitor, since no leave or release will come from the
    // keyboard released next.
    zq_input_capture(c, 0);
    releaseKeyboard(c);
    append(c, ZQ_INPUT_FOCUS);
  }
}

const wl_seat_listener kSeatListener = {
    .capabilities = seatCapabilities,
    .name = [](void*, wl_seat*, const char*) {},
};

// Runs once for each type of an offer and keeps the best one. Only a strictly lower rank replaces
// the stored type, so the first of two equals wins, and a type not ranked below kNoTextRank is
// never stored.
void offerType(void* data, wl_data_offer* offer, const char* type) {
  auto* c = static_cast<zq_input*>(data);
  if (offer != c->pending_offer || type == nullptr) return;
  // Looking one byte past the limit tells a type that just fits from one that is too long, without
  // reading further.
  std::size_t n = strnlen(type, kMaxTypeBytes + 1);
  if (n > kMaxTypeBytes) return;
  int rank = quarn::waylandinput::internal::textTypeRank(std::string_view(type, n));
  if (rank < c->pending_rank) {
    copyBounded(c->pending_type, sizeof c->pending_type, type);
    c->pending_rank = rank;
  }
}

const wl_data_offer_listener kOfferListener = {
    .offer = offerType,
    .source_actions = [](void*, wl_data_offer*, uint32_t) {},
    .action = [](void*, wl_data_offer*, uint32_t) {},
};

// An offer is announced here, its types follow through offerType, and deviceSelection may then
// claim it. One still pending when the next arrives was never claimed, for example because it
// belonged to a drag, and is destroyed here.
void deviceDataOffer(void* data, wl_data_device*, wl_data_offer* offer) {
  auto* c = static_cast<zq_input*>(data);
  if (c->pending_offer != nullptr) wl_data_offer_destroy(c->pending_offer);
  resetPending(c);
  c->pending_offer = offer;
  if (offer != nullptr) wl_data_offer_add_listener(offer, &kOfferListener, c);
}

void deviceSelection(void* data, wl_data_device*, wl_data_offer* offer) {
  auto* c = static_cast<zq_input*>(data);
  if (offer != nullptr) {
    // The same offer again must not be destroyed and then stored.
    if (offer == c->selection_offer) return;
    if (c->selection_offer != nullptr) wl_data_offer_destroy(c->selection_offer);
    c->selection_offer = offer;
    c->selection_type[0] = '\0';
    if (offer == c->pending_offer) {
      copyBounded(c->selection_type, sizeof c->selection_type, c->pending_type);
      // Ownership has moved to selection_offer. Were the offer still pending, the next
      // deviceDataOffer would destroy it while it is in use.
      resetPending(c);
    }
    return;
  }
  // A null offer means the clipboard is now empty.
  if (c->selection_offer != nullptr) wl_data_offer_destroy(c->selection_offer);
  c->selection_offer = nullptr;
  c->selection_type[0] = '\0';
  if (c->pending_offer == nullptr) resetPending(c);
}

const wl_data_device_listener kDataDeviceListener = {
    .data_offer = deviceDataOffer,
    .enter = [](void*, wl_data_device*, uint32_t, wl_surface*, wl_fixed_t, wl_fixed_t,
                wl_data_offer*) {},
    .leave = [](void*, wl_data_device*) {},
    .motion = [](void*, wl_data_device*, uint32_t, wl_fixed_t, wl_fixed_t) {},
    .drop = [](void*, wl_data_device*) {},
    .selection = deviceSelection,
};

void destroySource(zq_input* c) {
  if (c->source != nullptr) wl_data_source_destroy(c->source);
  c->source = nullptr;
}

// The descriptor is handed to the writers, or closed here if the request is not for our current
// source; left open, it would keep the pasting program waiting for the end of the data.
void sourceSend(void* data, wl_data_source* source, const char*, int32_t fd) {
  auto* c = static_cast<zq_input*>(data);
  if (source == c->source && c->writes != nullptr) {
    c->writes->Serve(fd);
  } else if (fd >= 0) {
    close(fd);
  }
}

// Another selection replaced ours.
void sourceCancelled(void* data, wl_data_source* source) {
  auto* c = static_cast<zq_input*>(data);
  if (source == c->source) {
    destroySource(c);
  } else {
    wl_data_source_destroy(source);
  }
}

const wl_data_source_listener kSourceListener = {
    .target = [](void*, wl_data_source*, const char*) {},
    .send = sourceSend,
    .cancelled = sourceCancelled,
    .dnd_drop_performed = [](void*, wl_data_source*) {},
    .dnd_finished = [](void*, wl_data_source*) {},
    .action = [](void*, wl_data_source*, uint32_t) {},
};

// Needs both the seat and the manager, whose globals may arrive in either order. Both branches of
// registryGlobal call this, and the later one creates the device.
void ensureDataDevice(zq_input* c) {
  if (c->data_device != nullptr || c->seat == nullptr || c->data_device_manager == nullptr) return;
  c->data_device = wl_data_device_manager_get_data_device(c->data_device_manager, c->seat);
  if (c->data_device != nullptr) {
    wl_data_device_add_listener(c->data_device, &kDataDeviceListener, c);
  }
}

void inhibitorActive(void* data, zwp_keyboard_shortcuts_inhibitor_v1*) {
  if (zq_input_event* e = append(static_cast<zq_input*>(data), ZQ_INPUT_INHIBITED)) e->down = 1;
}

void inhibitorInactive(void* data, zwp_keyboard_shortcuts_inhibitor_v1*) {
  append(static_cast<zq_input*>(data), ZQ_INPUT_INHIBITED);
}

const zwp_keyboard_shortcuts_inhibitor_v1_listener kInhibitorListener = {
    .active = inhibitorActive,
    .inactive = inhibitorInactive,
};

// An event is queued even for a missing or overlong token, with empty text, so the caller always
// gets an answer. A token is not cut to fit, since a part of it would be useless.
void tokenDone(void* data, xdg_activation_token_v1* request, const char* token) {
  auto* c = static_cast<zq_input*>(data);
  if (zq_input_event* e = append(c, ZQ_INPUT_ACTIVATION_TOKEN)) {
    if (token != nullptr && strnlen(token, ZQ_INPUT_TEXT_SIZE) < ZQ_INPUT_TEXT_SIZE) {
      copyBounded(e->text, sizeof e->text, token);
    }
  }
  xdg_activation_token_v1_destroy(request);
  // Allows zq_input_request_activation to start the next request.
  if (request == c->token_request) c->token_request = nullptr;
}

const xdg_activation_token_v1_listener kTokenListener = {.done = tokenDone};

template <class T>
T* bind(wl_registry* registry, uint32_t name, const wl_interface* interface, uint32_t version) {
  return static_cast<T*>(wl_registry_bind(registry, name, interface, version));
}

// Takes the first global of each kind and ignores further ones. The optional interfaces just leave
// their pointers null, which the functions using them check.
void registryGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface,
                    uint32_t version) {
  auto* c = static_cast<zq_input*>(data);
  if (interface == nullptr || version < 1) return;
  std::string_view iface(interface);
  if (iface == wl_seat_interface.name) {
    if (c->seat != nullptr) return;
    c->seat = bind<wl_seat>(registry, name, &wl_seat_interface,
                            version < kMaxSeatVersion ? version : kMaxSeatVersion);
    if (c->seat == nullptr) return;
    c->seat_name = name;
    wl_seat_add_listener(c->seat, &kSeatListener, c);
    ensureDataDevice(c);
  } else if (iface == wl_data_device_manager_interface.name) {
    if (c->data_device_manager != nullptr) return;
    c->data_device_manager =
        bind<wl_data_device_manager>(registry, name, &wl_data_device_manager_interface, 1);
    ensureDataDevice(c);
  } else if (iface == xdg_activation_v1_interface.name) {
    if (c->activation != nullptr) return;
    c->activation = bind<xdg_activation_v1>(registry, name, &xdg_activation_v1_interface, 1);
  } else if (iface == wp_pointer_warp_v1_interface.name) {
    if (c->warp != nullptr) return;
    c->warp = bind<wp_pointer_warp_v1>(registry, name, &wp_pointer_warp_v1_interface, 1);
    if (c->warp != nullptr) c->warp_name = name;
  } else if (iface == zwp_keyboard_shortcuts_inhibit_manager_v1_interface.name) {
    if (c->inhibit_manager != nullptr) return;
    c->inhibit_manager = bind<zwp_keyboard_shortcuts_inhibit_manager_v1>(
        registry, name, &zwp_keyboard_shortcuts_inhibit_manager_v1_interface, 1);
    if (c->inhibit_manager != nullptr) c->inhibit_name = name;
  }
}

// The seat and the inhibit manager cannot be lost without failing the client, whereas pointer
// warping is optional and is merely switched off. The null checks keep a name of 0 from matching a
// global that was never bound.
void registryGlobalRemove(void* data, wl_registry*, uint32_t name) {
  auto* c = static_cast<zq_input*>(data);
  if (c->seat != nullptr && name == c->seat_name) {
    c->failed = 1;
  } else if (c->inhibit_manager != nullptr && name == c->inhibit_name) {
    c->failed = 1;
  } else if (c->warp != nullptr && name == c->warp_name) {
    wp_pointer_warp_v1_destroy(c->warp);
    c->warp = nullptr;
  }
}

const wl_registry_listener kRegistryListener = {
    .global = registryGlobal,
    .global_remove = registryGlobalRemove,
};

// The usual locale precedence, with an empty variable treated as unset: an empty LC_ALL and
// LANG=de_DE.UTF-8 give the latter if LC_CTYPE is unset too.
const char* composeLocale() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return "C";
}

}  // namespace

extern "C" {

zq_input* zq_input_new(wl_display* display, wl_surface* surface) {
  if (display == nullptr || surface == nullptr) return nullptr;
  // The record is plain C data, so zeroed memory is a valid start: zq_input_free can take it
  // half-built at any exit below. Only the fields whose idle value is not zero are set by hand.
  auto* c = static_cast<zq_input*>(std::calloc(1, sizeof(zq_input)));
  if (c == nullptr) return nullptr;
  c->display = display;
  c->surface = surface;
  c->repeat_key = -1;
  c->pending_rank = kNoTextRank;
  c->xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  c->queue = wl_display_create_queue(display);
  if (c->xkb == nullptr || c->queue == nullptr) {
    zq_input_free(c);
    return nullptr;
  }
  // Without a compose table text is simply produced without composing.
  c->compose_table =
      xkb_compose_table_new_from_locale(c->xkb, composeLocale(), XKB_COMPOSE_COMPILE_NO_FLAGS);
  if (c->compose_table != nullptr) {
    c->compose_state = xkb_compose_state_new(c->compose_table, XKB_COMPOSE_STATE_NO_FLAGS);
  }

  // The registry, and every object made from it, lives on the private queue.
  auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
  if (wrapper == nullptr) {
    zq_input_free(c);
    return nullptr;
  }
  // The registry inherits the queue from the wrapper at creation. Moving it afterwards would leave
  // a gap in which its first events could land on the default queue.
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), c->queue);
  c->registry = wl_display_get_registry(wrapper);
  wl_proxy_wrapper_destroy(wrapper);
  if (c->registry == nullptr) {
    zq_input_free(c);
    return nullptr;
  }
  wl_registry_add_listener(c->registry, &kRegistryListener, c);

  // Globals, then the seat's capabilities, then the keyboard's first events.
  for (int i = 0; i < 3; ++i) {
    // The first trip binds the globals, the second brings the capabilities and so the keyboard,
    // and the third its keymap and repeat settings.
    if (wl_display_roundtrip_queue(display, c->queue) < 0) {
      zq_input_free(c);
      return nullptr;
    }
  }
  if (c->keyboard == nullptr) {
    zq_input_free(c);
    return nullptr;
  }
  // Queued behind whatever the round trips produced, so it is not necessarily the first event
  // read.
  if (zq_input_event* e = append(c, ZQ_INPUT_INHIBIT_SUPPORT)) {
    e->down = c->inhibit_manager != nullptr ? 1 : 0;
  }
  return c;
}

// A null clock goes back to the monotonic one. Change it only while no key repeats, because
// next_repeat is a time on the clock it was set with. The context must outlive its use here.
void zq_input_set_clock(zq_input* client, zq_input_clock clock, void* context) {
  if (client == nullptr) return;
  client->clock = clock;
  client->clock_context = clock != nullptr ? context : nullptr;
}

int zq_input_pump(zq_input* client) {
  if (client == nullptr || client->failed) return -1;
  // Dispatches only events already read from the connection and does not read the socket itself;
  // whoever reads the display has to do that first.
  if (wl_display_dispatch_queue_pending(client->display, client->queue) < 0) return -1;
  // Comes after the dispatch, so a release that has already arrived stops the repeat before
  // another one is made.
  localRepeat(client);
  return client->failed ? -1 : 0;
}

// Call it until it returns 0: only that last call resets the buffer and gives its room back.
// Events queued before a failure can still be read.
int zq_input_next(zq_input* client, zq_input_event* out) {
  if (client == nullptr || out == nullptr) return 0;
  if (client->read_index >= client->count) {
    client->read_index = 0;
    client->count = 0;
    return 0;
  }
  *out = client->events[client->read_index++];
  return 1;
}

// May be called again in the same state without effect on the event stream. A capture asked for
// without focus is remembered, and keyboardEnter calls back in here to complete it.
void zq_input_capture(zq_input* client, int on) {
  if (client == nullptr) return;
  zq_input* c = client;
  c->capture = on ? 1 : 0;
  if (!on) {
    c->repeat_key = -1;
    // The next capture has to replay the modifiers held at that time.
    c->replayed = 0;
    destroyInhibitor(c);
    flush(c);
    return;
  }
  if (!c->focus) {
    // The replay and the inhibitor follow at the next enter on our surface.
    destroyInhibitor(c);
    flush(c);
    return;
  }
  if (!c->replayed) {
    // Modifiers pressed before the capture would otherwise never reach the
    // remote computer.
    c->replayed = 1;
    for (uint32_t code : kModifierCodes) {
      // With left Shift and left Alt down, this queues presses of 42 and then 56, with no text and
      // no modifier flags of their own.
      if (!c->held[code]) continue;
      if (zq_input_event* e = append(c, ZQ_INPUT_KEY)) {
        e->code = code;
        e->down = 1;
      }
    }
  }
  // The protocol allows one inhibitor for a surface and seat, and a second is an error, hence the
  // null check. Without the manager the capture goes on, and the compositor keeps its shortcuts.
  if (c->inhibit_manager != nullptr && c->seat != nullptr && c->inhibitor == nullptr) {
    c->inhibitor = zwp_keyboard_shortcuts_inhibit_manager_v1_inhibit_shortcuts(c->inhibit_manager,
                                                                               c->surface, c->seat);
    if (c->inhibitor == nullptr) {
      c->failed = 1;
      return;
    }
    zwp_keyboard_shortcuts_inhibitor_v1_add_listener(c->inhibitor, &kInhibitorListener, c);
  }
  flush(c);
}

int zq_input_warp_supported(zq_input* client) {
  return client != nullptr && client->warp != nullptr ? 1 : 0;
}

// The request must carry the serial of the enter on our surface, so it is refused while the
// pointer is elsewhere or a coordinate has no fixed-point form. A result of 1 only says that the
// request was sent.
int zq_input_warp(zq_input* client, double x, double y) {
  if (client == nullptr || client->warp == nullptr || client->pointer == nullptr ||
      client->pointer_serial == 0) {
    return 0;
  }
  auto fx = quarn::waylandinput::internal::toFixed(x);
  auto fy = quarn::waylandinput::internal::toFixed(y);
  if (!fx || !fy) return 0;
  wp_pointer_warp_v1_warp_pointer(client->warp, client->surface, client->pointer, *fx, *fy,
                                  client->pointer_serial);
  flush(client);
  return 1;
}

int64_t zq_input_repeat_after(zq_input* client) {
  if (client == nullptr || !client->capture || client->repeat_key < 0 || client->repeat_rate <= 0) {
    return 0;
  }
  int64_t wait = client->next_repeat - nowMs(client);
  // 0 is reserved for nothing repeating, so an overdue repeat gives 1. With next_repeat at 1470,
  // the answer is 20 at 1450 and 1 at 1500.
  return wait > 0 ? wait : 1;
}

// One request at a time. The token comes later, through tokenDone during a pump, as an event; a
// result of 1 only promises that it was asked for.
int zq_input_request_activation(zq_input* client) {
  if (client == nullptr || client->activation == nullptr || client->token_request != nullptr) {
    return 0;
  }
  client->token_request = xdg_activation_v1_get_activation_token(client->activation);
  if (client->token_request == nullptr) return 0;
  xdg_activation_token_v1_add_listener(client->token_request, &kTokenListener, client);
  xdg_activation_token_v1_set_surface(client->token_request, client->surface);
  // The serial ties the request to recent user input; before any input the request goes out
  // without it.
  if (client->last_serial != 0 && client->seat != nullptr) {
    xdg_activation_token_v1_set_serial(client->token_request, client->last_serial, client->seat);
  }
  xdg_activation_token_v1_commit(client->token_request);
  flush(client);
  return 1;
}

void zq_input_activate(zq_input* client, const char* token) {
  if (client == nullptr || client->activation == nullptr || token == nullptr) return;
  xdg_activation_v1_activate(client->activation, token, client->surface);
  flush(client);
}

int zq_input_clipboard_ready(zq_input* client) {
  return client != nullptr && client->focus && client->selection_type[0] != '\0' ? 1 : 0;
}

// Returns the read end of a pipe, which the caller must close. If the selection is our own, its
// text is supplied by sourceSend during a later pump, so a blocking read on the same task would
// never end.
int zq_input_clipboard_receive(zq_input* client) {
  if (client == nullptr || client->selection_offer == nullptr ||
      client->selection_type[0] == '\0') {
    return -1;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  wl_data_offer_receive(client->selection_offer, client->selection_type, fds[1]);
  // libwayland has duplicated the descriptor for sending. Our copy must go, or the reader would
  // never see the end of the data.
  close(fds[1]);
  flush(client);
  return fds[0];
}

// Needs a keyboard serial, as the compositor accepts a selection only with one from real input. A
// null text with size 0 sets an empty text.
int zq_input_clipboard_write(zq_input* client, const char* text, size_t size) {
  if (client == nullptr || (text == nullptr && size > 0) || client->data_device == nullptr ||
      client->keyboard_serial == 0) {
    return 0;
  }
  zq_input* c = client;
  // A paste of the old text still being written keeps its own copy.
  if (c->writes == nullptr) {
    c->writes = new (std::nothrow) quarn::waylandinput::internal::ClipboardWrites();
    if (c->writes == nullptr) return 0;
  }
  try {
    c->writes->SetText(std::string(text != nullptr ? text : "", size));
  } catch (const std::bad_alloc&) {
    return 0;
  }
  // A data device is only ever made from the manager, so the manager is known to exist here.
  wl_data_source* source = wl_data_device_manager_create_data_source(c->data_device_manager);
  if (source == nullptr) return 0;
  wl_data_source_add_listener(source, &kSourceListener, c);
  // sourceSend ignores which type is asked for, so all five names deliver the same bytes.
  for (const char* type :
       {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT", "STRING"}) {
    wl_data_source_offer(source, type);
  }
  wl_data_device_set_selection(c->data_device, source, c->keyboard_serial);
  // The old source goes after the new selection is set; the other way round the clipboard would be
  // empty in between.
  destroySource(c);
  c->source = source;
  // The offer we hold is the replaced selection: a read of it now would
  // return the old owner's text, or nothing, as if copied after ours. The
  // compositor announces our own selection next.
  if (c->selection_offer != nullptr) wl_data_offer_destroy(c->selection_offer);
  c->selection_offer = nullptr;
  c->selection_type[0] = '\0';
  flush(c);
  return 1;
}

void zq_input_free(zq_input* client) {
  if (client == nullptr) return;
  zq_input* c = client;
  // Events already read for us may carry clipboard offers the compositor
  // created; a queue destroyed with them undispatched leaves those objects on
  // the display, pointing at the freed queue. Dispatched now, they become our
  // offers and are destroyed below.
  if (c->queue != nullptr) wl_display_dispatch_queue_pending(c->display, c->queue);
  if (c->warp != nullptr) wp_pointer_warp_v1_destroy(c->warp);
  if (c->pending_offer != nullptr) wl_data_offer_destroy(c->pending_offer);
  if (c->selection_offer != nullptr) wl_data_offer_destroy(c->selection_offer);
  destroySource(c);
  // Objects go before those they were made from: the data device before its manager, and the
  // pointer, inhibitor and keyboard before the seat.
  if (c->data_device != nullptr) wl_data_device_destroy(c->data_device);
  if (c->data_device_manager != nullptr) wl_data_device_manager_destroy(c->data_device_manager);
  if (c->token_request != nullptr) xdg_activation_token_v1_destroy(c->token_request);
  if (c->activation != nullptr) xdg_activation_v1_destroy(c->activation);
  releasePointer(c);
  destroyInhibitor(c);
  releaseKeyboard(c);
  if (c->seat != nullptr) {
    if (wl_seat_get_version(c->seat) >= WL_SEAT_RELEASE_SINCE_VERSION) {
      wl_seat_release(c->seat);
    } else {
      wl_seat_destroy(c->seat);
    }
  }
  if (c->inhibit_manager != nullptr) {
    zwp_keyboard_shortcuts_inhibit_manager_v1_destroy(c->inhibit_manager);
  }
  if (c->registry != nullptr) wl_registry_destroy(c->registry);
  // The destroy requests go out now rather than with the toolkit's next flush.
  flush(c);
  // Last of the Wayland objects, since the proxies destroyed above were assigned to it.
  if (c->queue != nullptr) wl_event_queue_destroy(c->queue);
  zq_input_abandon(c);
}

// Frees the memory and stops the writers without sending a request or destroying a Wayland object.
// It is also the last step of zq_input_free, so call one or the other, not both.
void zq_input_abandon(zq_input* client) {
  if (client == nullptr) return;
  // Stops and joins the writers, which touch no Wayland object.
  delete client->writes;
  xkb_compose_state_unref(client->compose_state);
  xkb_compose_table_unref(client->compose_table);
  xkb_state_unref(client->state);
  xkb_keymap_unref(client->keymap);
  xkb_context_unref(client->xkb);
  // Matches the calloc in zq_input_new; no destructor runs, which is why writes is deleted by hand
  // above.
  std::free(client);
}

}  // extern "C"

// The native Wayland input client of a session window: a second client on
// the toolkit's display connection, with its own event queue, that captures
// the keyboard with raw key codes, inhibits desktop shortcuts, warps the
// pointer, requests activation tokens and reads the text clipboard.
//
// It never reads the display socket: the toolkit does, and the events for
// these objects wait on the private queue until zq_input_pump dispatches
// them. Everything it reports comes out as fixed-size records drained with
// zq_input_next. No function aborts; every one takes a null client.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct wl_display;
struct wl_surface;

// NOLINTBEGIN(readability-identifier-naming): C records of the zq_ layer keep C names.
typedef struct zq_input zq_input;

// Kinds of event records.
enum {
  ZQ_INPUT_KEY = 1,               // key press, release or local repeat
  ZQ_INPUT_FOCUS = 2,             // keyboard focus gained (down 1) or lost (0)
  ZQ_INPUT_INHIBITED = 3,         // desktop shortcuts inhibited (1) or restored (0)
  ZQ_INPUT_INHIBIT_SUPPORT = 4,   // first record: the compositor can inhibit shortcuts
  ZQ_INPUT_LOCK_KEYS = 7,         // code bit 0 Caps Lock, bit 1 Num Lock
  ZQ_INPUT_ACTIVATION_TOKEN = 8,  // text: the token, or empty when too long
};

// Bits of zq_input_event.modifiers.
enum {
  ZQ_INPUT_MOD_ALT = 1 << 0,
  ZQ_INPUT_MOD_SHIFT = 1 << 1,
  ZQ_INPUT_MOD_CONTROL = 1 << 2,
  ZQ_INPUT_MOD_SUPER = 1 << 3,
};

enum { ZQ_INPUT_TEXT_SIZE = 128 };

// One record of the event buffer. Fields a kind does not use are zero.
typedef struct zq_input_event {
  int32_t kind;
  uint32_t code;                  // evdev key code
  uint32_t down;                  // 1 press / gained / active, 0 otherwise
  uint32_t time;                  // milliseconds, from the compositor or the local clock
  uint32_t shortcut;              // 1 when Control, Alt or Super is active
  uint32_t modifiers;             // ZQ_INPUT_MOD_* of the effective state
  char text[ZQ_INPUT_TEXT_SIZE];  // NUL-terminated UTF-8
} zq_input_event;

// The monotonic clock in milliseconds used for key repeat.
typedef int64_t (*zq_input_clock)(void* context);
// NOLINTEND(readability-identifier-naming)

// A new client on `display` for the window's `surface` (neither is owned),
// or null when the display lacks a seat with a keyboard or anything fails.
zq_input* zq_input_new(struct wl_display* display, struct wl_surface* surface);
// Replaces the repeat clock (CLOCK_MONOTONIC by default); null restores it.
void zq_input_set_clock(zq_input* client, zq_input_clock clock, void* context);
// Dispatches what waits on the private queue and produces a due key repeat.
// 0, or -1 when the client has failed or dispatching failed. Never blocks.
int zq_input_pump(zq_input* client);
// 1 and the oldest unread record, or 0 when none is left.
int zq_input_next(zq_input* client, zq_input_event* out);
void zq_input_capture(zq_input* client, int on);
int zq_input_warp_supported(zq_input* client);
// x, y in surface coordinates; 1 when the warp request was sent.
int zq_input_warp(zq_input* client, double x, double y);
// Milliseconds until the next key repeat (at least 1), or 0 when none.
int64_t zq_input_repeat_after(zq_input* client);
int zq_input_request_activation(zq_input* client);
void zq_input_activate(zq_input* client, const char* token);
int zq_input_clipboard_ready(zq_input* client);
// The read end of a pipe that receives the selection's text, or -1.
int zq_input_clipboard_receive(zq_input* client);
// Makes `size` bytes of text (copied) the selection, offered as
// text/plain;charset=utf-8, UTF8_STRING, text/plain, TEXT and STRING, with
// the serial of the keyboard's latest enter on our surface or key: the one
// a compositor accepts after the user comes back from copying elsewhere.
// The source set before is destroyed. Pastes are served from zq_input_pump
// without blocking. 1 when the request went out; 0 before any keyboard
// serial, without a data device, or on failure.
int zq_input_clipboard_write(zq_input* client, const char* text, size_t size);
// Dispatches what is already queued, destroys every Wayland object, then
// releases the rest.
void zq_input_free(zq_input* client);
// Releases the client without a single Wayland call, for a display that is
// already gone.
void zq_input_abandon(zq_input* client);

#ifdef __cplusplus
}
#endif

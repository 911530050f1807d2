#include "ui_gtk/x11_key_monitor.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <glib-unix.h>

namespace {

Display* open_display(const std::string& name) { return XOpenDisplay(name.empty() ? nullptr : name.c_str()); }

/// The XInput2 major opcode, or -1 without XInput2 2.0.
int xinput2_opcode(Display* display) {
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) return -1;
  int major = 2, minor = 0;
  if (XIQueryVersion(display, &major, &minor) != Success || major < 2) return -1;
  return opcode;
}

}  // namespace

bool x11_key_monitor_t::available(const std::string& display_name) {
  Display* display = open_display(display_name);
  if (display == nullptr) return false;
  const bool ok = xinput2_opcode(display) >= 0;
  XCloseDisplay(display);
  return ok;
}

x11_key_monitor_t::~x11_key_monitor_t() {
  if (source_id_ != 0) g_source_remove(source_id_);
  if (display_ != nullptr) XCloseDisplay(display_);
}

bool x11_key_monitor_t::start(const std::string& display_name, std::function<void(const ui_key_press_t&)> on_key) {
  if (display_ != nullptr) return true;
  Display* display = open_display(display_name);
  if (display == nullptr) return false;
  const int opcode = xinput2_opcode(display);
  if (opcode < 0) {
    XCloseDisplay(display);
    return false;
  }
  unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(mask_bits, XI_RawKeyPress);
  XISetMask(mask_bits, XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof(mask_bits)), mask_bits};
  XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
  XFlush(display);
  // Raw events carry no modifier state, and asking the server when the event is read is too
  // late (a quick "ctrl+F5" has been released by then): the monitor follows the modifier keys
  // itself, from the same event stream.
  if (XModifierKeymap* map = XGetModifierMapping(display)) {
    for (int modifier = 0; modifier < 8; ++modifier) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        const KeyCode code = map->modifiermap[modifier * map->max_keypermod + k];
        if (code != 0) modifier_of_keycode_[code] |= 1u << modifier;
      }
    }
    XFreeModifiermap(map);
  }
  display_ = display;
  xi_opcode_ = opcode;
  on_key_ = std::move(on_key);
  source_id_ = g_unix_fd_add(ConnectionNumber(display), G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(on_readable), this);
  return true;
}

uint32_t x11_key_monitor_t::modifier_state() {
  uint32_t state = 0;
  for (int code = 0; code < 256; ++code) {
    if (held_[code]) state |= modifier_of_keycode_[code];
  }
  XkbStateRec server{};
  if (XkbGetState(display_, XkbUseCoreKbd, &server) == Success) state |= server.locked_mods;
  return state;
}

int x11_key_monitor_t::on_readable(int, unsigned, void* self) {
  static_cast<x11_key_monitor_t*>(self)->read_events();
  return G_SOURCE_CONTINUE;
}

void x11_key_monitor_t::read_events() {
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    XGenericEventCookie* cookie = &event.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != xi_opcode_ || !XGetEventData(display_, cookie)) continue;
    const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
    const auto keycode = static_cast<uint32_t>(raw->detail) & 0xff;
    if (cookie->evtype == XI_RawKeyRelease) {
      held_[keycode] = false;
    } else if (cookie->evtype == XI_RawKeyPress) {
      ui_key_press_t press;
      press.hardware_keycode = static_cast<uint32_t>(raw->detail);
      press.keyval = static_cast<uint32_t>(XkbKeycodeToKeysym(display_, static_cast<KeyCode>(raw->detail), 0, 0));
      // The bits are the core ones (Shift, Lock, Control, Mod1..Mod5), which are GDK's too;
      // Super is mapped by the platform, which knows the keymap.
      press.state = modifier_state();
      held_[keycode] = true;
      XFreeEventData(display_, cookie);
      if (on_key_) on_key_(press);
      continue;
    }
    XFreeEventData(display_, cookie);
  }
}

// Keyboard shortcuts for the input buttons: the virtual key codes and modifier bits stored in
// the settings file (the same on every machine), their display text, and the conversion from
// a GDK key event (hardware keycode, keyval, modifier state) to those codes. Pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

/// One shortcut slot: key code −1 is unassigned; modifiers are compared as a whole word.
struct key_command_t {
  int key_code = -1;
  uint64_t modifiers = 0;
  bool operator==(const key_command_t&) const = default;
};

// Modifier bits of key_command_t::modifiers.
constexpr uint64_t c_modifier_caps_lock = 0x10000;
constexpr uint64_t c_modifier_shift = 0x20000;
constexpr uint64_t c_modifier_control = 0x40000;
constexpr uint64_t c_modifier_option = 0x80000;
constexpr uint64_t c_modifier_command = 0x100000;

/// Virtual key code → display name as a Linux keyboard labels the key in that position (112
/// entries); codes not listed have no name. The codes are what the settings file stores.
const std::map<int, std::string>& ns_event_keycode_map();

/// "Super + Alt + Ctrl + Shift + " (those set) followed by the key's name; "" when the key
/// has no name.
std::string convert_macos_keycode_to_string(int key_code, uint64_t modifiers);

// GDK modifier state bits the conversion reads (GdkModifierType values).
constexpr uint32_t c_gdk_shift_mask = 1u << 0;
constexpr uint32_t c_gdk_lock_mask = 1u << 1;
constexpr uint32_t c_gdk_control_mask = 1u << 2;
constexpr uint32_t c_gdk_mod1_mask = 1u << 3;  // Alt
constexpr uint32_t c_gdk_super_mask = 1u << 26;

/// A GDK key press as the desktop UI receives it.
struct gdk_key_event_t {
  uint32_t hardware_keycode = 0;  // X keycode: the evdev code + 8
  uint32_t keyval = 0;            // GDK keyval (X keysym)
  uint32_t state = 0;             // GdkModifierType bits
};

/// The key's virtual code (by its position on the keyboard, as the code table means it) and
/// the modifier word: Super → Command, Alt → Option, Control, Shift, Caps Lock → 0x10000.
/// Keys with no virtual code give nothing.
std::optional<key_command_t> key_command_from_gdk(const gdk_key_event_t& event);

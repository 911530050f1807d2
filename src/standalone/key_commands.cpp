/*
 * Converts between keyboard keys and the stored shortcut form. One fixed table gives each stored
 * virtual key code its display name. A second table takes a Linux evdev code to the virtual code
 * of the key in the same position. key_command_from_gdk folds the GDK modifier bits into the
 * stored modifier word and returns the key_command_t the settings keep.
 * convert_macos_keycode_to_string turns such a pair back into text, for example code 0 with
 * Control and Shift gives "Ctrl + Shift + A". Both tables are function-local statics, built on
 * first use and only read afterwards.
 */
#include "standalone/key_commands.h"

#include <utility>

const std::map<int, std::string>& ns_event_keycode_map() {
  // A function-local static, so it is built once on the first call (thread-safe in C++11 and
  // later) and the same map is returned each time. Codes absent from it, such as 10 or 52, have no
  // name.
  static const std::map<int, std::string> map = {
      {0, "A"},           {1, "S"},           {2, "D"},           {3, "F"},          {4, "H"},
      {5, "G"},           {6, "Z"},           {7, "X"},           {8, "C"},          {9, "V"},
      {11, "B"},          {12, "Q"},          {13, "W"},          {14, "E"},         {15, "R"},
      {16, "Y"},          {17, "T"},          {18, "1"},          {19, "2"},         {20, "3"},
      {21, "4"},          {22, "6"},          {23, "5"},          {24, "="},         {25, "9"},
      {26, "7"},          {27, "-"},          {28, "8"},          {29, "0"},         {30, "]"},
      {31, "O"},          {32, "U"},          {33, "["},         {34, "I"},         {35, "P"},
      {36, "Enter"},     {37, "L"},          {38, "J"},          {39, "'"},        {40, "K"},
      {41, ";"},          {42, "\\"},         {43, "."},          {44, "/"},         {45, "N"},
      {46, "M"},          {47, ","},          {48, "Tab"},        {49, "Space"},     {50, "`"},
      {51, "Backspace"},     {53, "Esc"},     {55, "Super"},    {56, "Shift"},     {57, "Caps Lock"},
      {58, "Alt"},     {59, "Ctrl"},    {60, "Right Shift"}, {61, "Right Alt"},
      {62, "Right Ctrl"}, {63, "Fn"}, {64, "F17"},       {65, "Pad ."},     {67, "Pad *"},
      {69, "Pad +"},      {71, "Num Lock"},  {72, "Volume Up"},  {73, "Volume Down"}, {74, "Mute"},
      {75, "Pad /"},      {76, "Pad Enter"},  {78, "Pad -"},      {79, "F18"},       {80, "F19"},
      {81, "Pad ="},      {82, "Pad 0"},      {83, "Pad 1"},      {84, "Pad 2"},     {85, "Pad 3"},
      {86, "Pad 4"},      {87, "Pad 5"},      {88, "Pad 6"},      {89, "Pad 7"},     {90, "F20"},
      {91, "Pad 8"},      {92, "Pad 9"},      {96, "F5"},         {97, "F6"},        {98, "F7"},
      {99, "F3"},         {100, "F8"},        {101, "F9"},        {103, "F11"},      {105, "F13"},
      {106, "F16"},       {107, "F14"},       {109, "F10"},       {111, "F12"},      {113, "F15"},
      {114, "Insert"},      {115, "Home"},      {116, "Page Up"},   {117, "Delete"}, {118, "F4"},
      {119, "End"},       {120, "F2"},        {121, "Page Down"}, {122, "F1"},       {123, "Left Arrow"},
      {124, "Right Arrow"}, {125, "Down Arrow"}, {126, "Up Arrow"},
  };
  return map;
}

std::string convert_macos_keycode_to_string(int key_code, uint64_t modifiers) {
  const auto& map = ns_event_keycode_map();
  const auto it = map.find(key_code);
  // An unlisted key gives an empty string even when modifiers are set.
  if (it == map.end()) return {};
  std::string text;
  // The words printed on a Linux keyboard: the code table's Command and Option keys are the
  // Super and Alt keys here (key_command_from_gdk maps them so).
  if (modifiers & c_modifier_command) text += "Super + ";
  if (modifiers & c_modifier_option) text += "Alt + ";
  if (modifiers & c_modifier_control) text += "Ctrl + ";
  if (modifiers & c_modifier_shift) text += "Shift + ";
  return text + it->second;
}

namespace {

// Linux evdev key code → virtual key code of the key in the same position (Insert sits where
// the code table's Help key is).
const std::map<uint32_t, int>& evdev_to_virtual() {
  // Keyed by evdev code (the X keycode minus 8); an evdev code not listed gives no command. Some
  // physical keys share one virtual code: 125 and 126 both give 55, and 110 and 138 both give 114.
  static const std::map<uint32_t, int> map = {
      {1, 53},    {2, 18},    {3, 19},    {4, 20},    {5, 21},    {6, 23},    {7, 22},    {8, 26},
      {9, 28},    {10, 25},   {11, 29},   {12, 27},   {13, 24},   {14, 51},   {15, 48},   {16, 12},
      {17, 13},   {18, 14},   {19, 15},   {20, 17},   {21, 16},   {22, 32},   {23, 34},   {24, 31},
      {25, 35},   {26, 33},   {27, 30},   {28, 36},   {29, 59},   {30, 0},    {31, 1},    {32, 2},
      {33, 3},    {34, 5},    {35, 4},    {36, 38},   {37, 40},   {38, 37},   {39, 41},   {40, 39},
      {41, 50},   {42, 56},   {43, 42},   {44, 6},    {45, 7},    {46, 8},    {47, 9},    {48, 11},
      {49, 45},   {50, 46},   {51, 43},   {52, 47},   {53, 44},   {54, 60},   {55, 67},   {56, 58},
      {57, 49},   {58, 57},   {59, 122},  {60, 120},  {61, 99},   {62, 118},  {63, 96},   {64, 97},
      {65, 98},   {66, 100},  {67, 101},  {68, 109},  {69, 71},   {71, 89},   {72, 91},   {73, 92},
      {74, 78},   {75, 86},   {76, 87},   {77, 88},   {78, 69},   {79, 83},   {80, 84},   {81, 85},
      {82, 82},   {83, 65},   {87, 103},  {88, 111},  {96, 76},   {97, 62},   {98, 75},   {100, 61},
      {102, 115}, {103, 126}, {104, 116}, {105, 123}, {106, 124}, {107, 119}, {108, 125}, {109, 121},
      {110, 114}, {111, 117}, {113, 74},  {114, 73},  {115, 72},  {117, 81},  {125, 55},  {126, 55},  {138, 114},
      {183, 105}, {184, 107}, {185, 113}, {186, 106}, {187, 64},  {188, 79},  {189, 80},  {190, 90},
  };
  return map;
}

// The subtraction is unsigned, so codes below this offset are rejected first rather than wrapping
// around to a huge value.
constexpr uint32_t c_x_keycode_offset = 8;

}  // namespace

// Only the key's hardware position and the modifier state are read; keyval is ignored, so the
// keyboard layout does not change the stored code. For example, hardware_keycode 38 becomes evdev
// 30, then virtual 0, which displays as "A".
std::optional<key_command_t> key_command_from_gdk(const gdk_key_event_t& event) {
  if (event.hardware_keycode < c_x_keycode_offset) return std::nullopt;
  const auto& map = evdev_to_virtual();
  const auto it = map.find(event.hardware_keycode - c_x_keycode_offset);
  if (it == map.end()) return std::nullopt;
  uint64_t modifiers = 0;
  if (event.state & c_gdk_super_mask) modifiers |= c_modifier_command;
  if (event.state & c_gdk_mod1_mask) modifiers |= c_modifier_option;
  if (event.state & c_gdk_control_mask) modifiers |= c_modifier_control;
  if (event.state & c_gdk_shift_mask) modifiers |= c_modifier_shift;
  // Caps Lock sets its own bit, and key_command_t compares the whole word, so a key pressed with
  // Caps Lock on is a different command from the same key without it.
  if (event.state & c_gdk_lock_mask) modifiers |= c_modifier_caps_lock;
  return key_command_t{it->second, modifiers};
}

// Key commands: assigning, executing, display text, and the GDK event conversion.
#include <gtest/gtest.h>

#include "standalone/engine_fixture.h"

namespace standalone_test {
namespace {

// The modifier word that the display text shows as "Super + Shift".
constexpr uint64_t c_cmd_shift = c_modifier_command | c_modifier_shift;
// The key code the display text names "M".
constexpr int c_key_m = 46;

// SetUp builds the engine and drains the startup GUI messages, so each test sees only the messages
// it causes.
class key_command_test : public engine_test {
 protected:
  void SetUp() override {
    engine_test::SetUp();
    make_engine();
    gui.take();
  }
  // Enters assign mode for the slot, presses once, and leaves with -1 so later presses execute.
  void assign(int slot, int key, uint64_t modifiers) {
    engine->activate_keycommand_assign(slot);
    engine->assign_or_execute_keycommand(key, modifiers);
    engine->activate_keycommand_assign(-1);
  }
};

// Slot 0 selects input mode 0 when executed; the engine starts in mode 2, so the mode shows
// whether a press ran.
TEST_F(key_command_test, assigned_combination_shows_its_text_and_selects_its_input) {
  engine->activate_keycommand_assign(0);
  engine->assign_or_execute_keycommand(c_key_m, c_cmd_shift);
  EXPECT_EQ(gui.take(), std::vector<std::string>{"key 0 Super + Shift + M"});
  EXPECT_EQ(engine->input_mode(), 2) << "assigning does not execute";
  engine->activate_keycommand_assign(-1);
  engine->assign_or_execute_keycommand(c_key_m, c_cmd_shift);
  EXPECT_EQ(engine->input_mode(), 0);
  EXPECT_EQ(gui.take(), std::vector<std::string>{"input mode 0"});
  // With Caps Lock the modifier word differs, so this press and the next one after
  // set_input_mode(2) match nothing and the mode stays 2.
  engine->assign_or_execute_keycommand(c_key_m, c_cmd_shift | c_modifier_caps_lock);  // Caps Lock on
  engine->set_input_mode(2);
  engine->assign_or_execute_keycommand(c_key_m, c_cmd_shift | c_modifier_caps_lock);
  EXPECT_EQ(engine->input_mode(), 2) << "another modifier word does not match";
}

// Key 52 has no display text, so the slot shows "Press to assign" even though it holds a
// combination, and pressing it still selects input 1.
TEST_F(key_command_test, a_key_without_a_name_shows_press_to_assign_and_still_executes) {
  engine->activate_keycommand_assign(1);
  engine->assign_or_execute_keycommand(52, 0);
  EXPECT_EQ(gui.take(), std::vector<std::string>{"key 1 Press to assign"});
  engine->activate_keycommand_assign(-1);
  engine->assign_or_execute_keycommand(52, 0);
  EXPECT_EQ(engine->input_mode(), 1);
}

// After the reset the earlier keys 0 and 1 run nothing, and no GUI message is sent for them.
TEST_F(key_command_test, reset_clears_every_slot) {
  assign(0, 0, 0);
  assign(2, 1, 0);
  gui.take();
  engine->reset_keycommands();
  EXPECT_EQ(gui.take(), (std::vector<std::string>{"key 0 Press to assign", "key 1 Press to assign",
                                                  "key 2 Press to assign"}));
  engine->assign_or_execute_keycommand(0, 0);
  engine->assign_or_execute_keycommand(1, 0);
  EXPECT_EQ(engine->input_mode(), 2);
  EXPECT_TRUE(gui.take().empty());
}

// Both slots hold the same combination, so both run in slot order and the later one's mode (1) is
// what remains.
TEST_F(key_command_test, the_later_of_two_slots_with_one_combination_wins) {
  assign(0, 3, c_modifier_option);
  assign(1, 3, c_modifier_option);
  engine->set_input_mode(2);
  gui.take();
  engine->assign_or_execute_keycommand(3, c_modifier_option);
  EXPECT_EQ(engine->input_mode(), 1);
  EXPECT_EQ(gui.take(), (std::vector<std::string>{"input mode 0", "input mode 1"}));
}

// In assign mode every press overwrites slot 1, so 7 is kept; key 5, bound to slot 0, is not
// executed either.
TEST_F(key_command_test, presses_in_assign_mode_never_change_the_input) {
  assign(0, 5, 0);
  engine->activate_keycommand_assign(1);
  for (int key : {5, 6, 7}) engine->assign_or_execute_keycommand(key, 0);
  EXPECT_EQ(engine->input_mode(), 2);
  EXPECT_EQ(engine->key_command(1), (key_command_t{7, 0})) << "the flag stays: the last press is kept";
  EXPECT_EQ(engine->key_command(0), (key_command_t{5, 0}));
}

// `all` includes Caps Lock, yet no Caps Lock word appears in the text. A key without a name gives
// an empty string even with modifiers (52), as does -1.
TEST(key_command_text, modifiers_in_fixed_order_then_the_name) {
  const uint64_t all = c_modifier_command | c_modifier_option | c_modifier_control | c_modifier_shift | c_modifier_caps_lock;
  for (auto [code, modifiers, text] : std::vector<std::tuple<int, uint64_t, std::string>>{
           {0, all, "Super + Alt + Ctrl + Shift + A"},
           {36, c_modifier_control, "Ctrl + Enter"},
           {89, 0, "Pad 7"},
           {126, c_modifier_option, "Alt + Up Arrow"},
           // Keys whose Mac words a Linux keyboard does not print.
           {55, 0, "Super"},
           {58, c_modifier_shift, "Shift + Alt"},
           {51, 0, "Backspace"},
           {117, 0, "Delete"},
           {114, 0, "Insert"},
           {33, 0, "["},
           {30, 0, "]"},
           {50, 0, "`"},
           {52, c_modifier_command, ""},
           {-1, 0, ""}}) {
    EXPECT_EQ(convert_macos_keycode_to_string(code, modifiers), text) << code;
  }
  // The key-code table holds exactly 112 entries.
  EXPECT_EQ(ns_event_keycode_map().size(), 112u);
}

// `name` becomes the test's name through the lambda given to INSTANTIATE_TEST_SUITE_P.
struct gdk_case_t {
  const char* name;
  gdk_key_event_t event;
  std::optional<key_command_t> expected;
};

class gdk_conversion_test : public ::testing::TestWithParam<gdk_case_t> {};

// std::nullopt is expected for key codes that have no position in the table.
TEST_P(gdk_conversion_test, converts_position_and_modifiers) {
  EXPECT_EQ(key_command_from_gdk(GetParam().event), GetParam().expected);
}

// X keycodes are the evdev codes + 8; keyvals are what a US layout would report.
INSTANTIATE_TEST_SUITE_P(
    table, gdk_conversion_test,
    ::testing::Values(
        gdk_case_t{"a", {38, 'a', 0}, key_command_t{0, 0}},
        gdk_case_t{"super_shift_m", {58, 'M', c_gdk_super_mask | c_gdk_shift_mask}, key_command_t{46, c_cmd_shift}},
        gdk_case_t{"caps_lock_m", {58, 'M', c_gdk_lock_mask}, key_command_t{46, c_modifier_caps_lock}},
        gdk_case_t{"alt_ctrl_q", {24, 'q', c_gdk_mod1_mask | c_gdk_control_mask},
                   key_command_t{12, c_modifier_option | c_modifier_control}},
        gdk_case_t{"azerty_a_key_is_the_q_position", {24, 'a', 0}, key_command_t{12, 0}},
        gdk_case_t{"digit_5", {14, '5', 0}, key_command_t{23, 0}},
        gdk_case_t{"return", {36, 0xff0d, 0}, key_command_t{36, 0}},
        gdk_case_t{"backspace", {22, 0xff08, 0}, key_command_t{51, 0}},
        gdk_case_t{"escape", {9, 0xff1b, 0}, key_command_t{53, 0}},
        gdk_case_t{"keypad_0", {90, 0xffb0, 0}, key_command_t{82, 0}},
        gdk_case_t{"keypad_enter", {104, 0xff8d, 0}, key_command_t{76, 0}},
        gdk_case_t{"f1", {67, 0xffbe, 0}, key_command_t{122, 0}},
        gdk_case_t{"f12", {96, 0xffc9, 0}, key_command_t{111, 0}},
        gdk_case_t{"up", {111, 0xff52, 0}, key_command_t{126, 0}},
        gdk_case_t{"forward_delete", {119, 0xffff, 0}, key_command_t{117, 0}},
        gdk_case_t{"insert", {118, 0xff63, 0}, key_command_t{114, 0}},
        gdk_case_t{"left_super_key", {133, 0xffeb, 0}, key_command_t{55, 0}},
        gdk_case_t{"unknown_key", {248, 0, 0}, std::nullopt},
        gdk_case_t{"below_x_range", {3, 0, 0}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace standalone_test

// Key commands: three slots that switch the input mode, assigned by pressing a combination
// while a slot is in assign mode.
#include "standalone/standalone_processor.h"

// A key press either fills armed slots or, with none armed, switches the input mode to every slot
// whose stored combination matches it. activate_keycommand_assign arms at most one slot first, and
// every store or reset tells the UI the slot's text.
void standalone_processor_t::activate_keycommand_assign(int slot) {
  assign_flags_.fill(false);
  // A slot outside 0..2 leaves every flag cleared, so the next press is executed, not assigned.
  if (slot >= 0 && slot <= 2) assign_flags_[static_cast<size_t>(slot)] = true;
}

void standalone_processor_t::assign_or_execute_keycommand(int key_code, uint64_t modifiers) {
  const key_command_t pressed{key_code, modifiers};
  if (assign_flags_[2]) {
    key_commands_[2] = pressed;
    notify_keycommand_changed(2);
  }
  if (assign_flags_[0]) {
    key_commands_[0] = pressed;
    notify_keycommand_changed(0);
    if (assign_flags_[1]) {
      key_commands_[1] = pressed;
      notify_keycommand_changed(1);
    }
    return;
  }
  if (assign_flags_[1]) {
    key_commands_[1] = pressed;
    notify_keycommand_changed(1);
    return;
  }
  if (assign_flags_[2]) return;
  // Slots holding the same combination all fire in turn, so the highest matching slot's mode
  // stays.
  for (int16_t slot = 0; slot < 3; ++slot) {
    if (key_commands_[static_cast<size_t>(slot)] == pressed) {
      set_input_mode(slot);
      if (gui_) gui_->notify_input_mode_changed(slot);
    }
  }
}

void standalone_processor_t::notify_keycommand_changed(int16_t slot) {
  if (!gui_ || slot < 0 || slot > 2) return;
  const key_command_t& k = key_commands_[static_cast<size_t>(slot)];
  std::string text = convert_macos_keycode_to_string(k.key_code, k.modifiers);
  // An unassigned slot shows a prompt instead of blank text.
  if (text.empty()) text = "Press to assign";
  gui_->notify_keycommand_changed(slot, text);
}

void standalone_processor_t::reset_keycommands() {
  for (int16_t slot = 0; slot < 3; ++slot) {
    key_commands_[static_cast<size_t>(slot)] = key_command_t{};
    notify_keycommand_changed(slot);
  }
}

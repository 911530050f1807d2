// Typical states of each page (start-up object and the native calls that follow), shared by the
// screenshot and accessibility tests.
'use strict';

const BED = ['L', 'R', 'C', 'LFE', 'LSS', 'RSS', 'LRS', 'RRS', 'LTF', 'RTF', 'LTR', 'RTR'];

const STATES = {
  'standalone.html': {
    startup: { plugin_version: '1.84.20240916', ht_writable: true, hrtf_writable: true, head_tracking_on: false, hrtf_on: 0,
      main_input_gain_db: -3.5, aux_input_gain_db_1: 0, aux_input_gain_db_2: -12, num_input_channels: 12,
      solo_mute: { solos: Array(12).fill(false), mutes: Array(12).fill(false) } },
    calls: [
      ['cpp2js_au_channels_changed', { layout: { au_channels: BED } }],
      ['cpp2js_aux_name_changed', { control_id: 'aux_input_button_1', aux_name: 'Browser' }],
      ['cpp2js_input_mute_changed', { control_id: 'aux_input_mute_2', mute_status: true }],
      ['cpp2js_rendering_profile_changed', { profile_index: 1 }],
      ['cpp2js_headtracking_changed', { headtracking_status: true }],
      ['cpp2js_sm_solo_mute_changed', { solos: [false, false, true], mutes: [false, false, false, true] }],
    ],
  },
  'settings.html': {
    startup: { num_aux_channels: 2, num_copy_channels: 12, num_input_channels: 12, num_render_channels: 2,
      input_aux_name_1: 'Browser', input_aux_name_2: 'Aux Input 2',
      personal_hrtf: { set_name: 'subject_012.sofa', checking: false, error: '' },
      headphone_eq: { file_name: 'Sennheiser HD 600 ParametricEQ.txt', path: '/home/user/eq/Sennheiser HD 600 ParametricEQ.txt',
        preamp_db: -6.2, on: true, error: '' } },
    calls: [
      ['cpp2js_update_buffer_sizes_list', { buffer_sizes: [{ size: 128 }, { size: 256 }, { size: 512 }] }],
      ['cpp2js_update_buffersize', { buffersize: 512 }],
      ['cpp2js_update_samplerate', { samplerate: 48000 }],
      ['cpp2js_latency_changed', { frames: 768, ms: 16 }],
      ['cpp2js_update_render_device', { selected_device: 12, channels_num: 2 }],
      ['cpp2js_update_input_device', { selected_device: 7, channels_num: 16 }],
      ['cpp2js_update_copy_input_device', { selected_device: 13, channels_num: 12 }],
      ['cpp2js_update_devices_list', { selected_device: 7, device_element_name: 'audio_input_device_name',
        devices: [{ device_name: 'None', device_id: 0 }, { device_name: 'Sonovane Link', device_id: 7, color: '#FFFFFF' }] }],
      ['cpp2js_update_devices_list', { selected_device: 12, device_element_name: 'render_audio_device_name',
        devices: [{ device_name: 'None', device_id: 0 }, { device_name: 'Headphones', device_id: 12, color: '#FFFFFF' }] }],
      ['cpp2js_update_devices_list', { selected_device: 13, device_element_name: 'copy_audio_input_name',
        devices: [{ device_name: 'None', device_id: 0 }, { device_name: 'Recorder - Different sample rate: 44.1 kHz', device_id: 13, color: '#FF0000' }] }],
      ['cpp2js_input_channel_mapping_changed', { channel_mapping: [...Array(16).keys()] }],
      ['cpp2js_render_channel_mapping_changed', { channel_mapping: [0, 1] }],
      ['cpp2js_copy_input_channel_mapping_changed', { channel_mapping: [...Array(12).keys()] }],
      ['cpp2js_keycommand_changed', { control_id: 'keycommand_main_input_button', keycommand: 'Ctrl + Shift + M' }],
      ['cpp2js_keycommand_changed', { control_id: 'keycommand_aux_input_1_button', keycommand: 'Press to assign' }],
      ['cpp2js_keycommand_changed', { control_id: 'keycommand_aux_input_2_button', keycommand: 'Press to assign' }],
    ],
  },
  'main.html': {
    startup: { plugin_version: '1.84.20240916', ht_writable: true, hrtf_writable: false, head_tracking_on: false, hrtf_on: 0,
      num_input_channels: 12, input_channel_names: ['L', 'R', 'C', 'LFE', 'Ls', 'Rs', 'Lrs', 'Rrs', 'Ltf', 'Rtf', 'Ltr', 'Rtr'],
      input_gain_db: -2.5, solo_mute: { solos: Array(12).fill(false), mutes: Array(12).fill(false) }, input_solo_ch: -1 },
    calls: [
      ['cpp2js_rendering_profile_changed', { profile_index: 2 }],
      ['cpp2js_au_channels_changed', { layout: { au_channels: ['L', 'R', 'C', 'LFE', 'Ls', 'Rs', 'Lrs', 'Rrs', 'Ltf', 'Rtf', 'Ltr', 'Rtr'],
        user_channel_reorder_default: [...Array(12).keys()], user_channel_reorder: [0, 1, 2, 3, 5, 4, 6, 7, 8, 9, 10, 11] } }],
      ['cpp2js_input_solo', { input_solo_ch: 2 }],
      ['cpp2js_sm_solo_mute_changed', { solos: [false, false, false, false, true], mutes: [false, true] }],
    ],
  },
};

module.exports = { STATES };

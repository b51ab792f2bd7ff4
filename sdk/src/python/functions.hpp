// Method definitions of the module functions, gathered into the table in
// functions.cpp. Each returns the definition of the function of its name.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vorna::py {

// ble_functions.cpp
PyMethodDef def_initialize_central_adapter();
// Each declaration returns its PyMethodDef by value. The module keeps a pointer to every
// definition it is given, so a copy must live in storage that outlives the module, as the
// never-freed table in add_functions does.
PyMethodDef def_start_scan_with_uuids();
PyMethodDef def_stop_scan();
PyMethodDef def_is_scanning();
PyMethodDef def_connect_ble();
PyMethodDef def_disconnect_ble();
PyMethodDef def_ble_write_value();
PyMethodDef def_setup_device();

// callbacks.cpp
PyMethodDef def_set_adapter_state_callback();
PyMethodDef def_set_device_discovered_callback();
PyMethodDef def_set_connection_state_callback();
PyMethodDef def_set_battery_level_callback();
PyMethodDef def_set_eeg_data_callback();
PyMethodDef def_set_imu_data_callback();
PyMethodDef def_set_ppg_data_callback();
PyMethodDef def_set_device_event_callback();
PyMethodDef def_set_write_callback();

// device_functions.cpp
PyMethodDef def_name();
PyMethodDef def_get_device_short_name();
PyMethodDef def_set_device_name();
PyMethodDef def_get_device_name();
PyMethodDef def_sync_time();
PyMethodDef def_get_device_info();
// A definition made with VORNA_METHOD, defined at the end of this header, uses METH_FASTCALL |
// METH_KEYWORDS. Its C function therefore receives the arguments as a vector with a count and a
// tuple of keyword names, not as an args tuple and a kwargs dict.
PyMethodDef def_set_eeg_config();
PyMethodDef def_set_imu_config();
PyMethodDef def_set_ppg_config();
PyMethodDef def_get_runtime_info();
PyMethodDef def_get_sensor_config();
PyMethodDef def_get_software_version();
PyMethodDef def_get_product_id();
PyMethodDef def_get_color_id();
PyMethodDef def_get_headset_status();
PyMethodDef def_set_eq_setting();
PyMethodDef def_set_key_setting();
PyMethodDef def_set_prompt_language();
PyMethodDef def_get_connected_devices();
PyMethodDef def_factory_reset();
PyMethodDef def_set_spatial_audio();
PyMethodDef def_set_wear_detection();
PyMethodDef def_set_volume_up_long_press();
PyMethodDef def_set_volume_down_long_press();
PyMethodDef def_set_anc_setting();
PyMethodDef def_set_dual_connect();
PyMethodDef def_set_game_mode();
PyMethodDef def_set_hires_audio();
PyMethodDef def_find_headset();
PyMethodDef def_get_last_event();
PyMethodDef def_get_event_history();
PyMethodDef def_set_debug_enabled();
PyMethodDef def_get_eeg_loss_stats();
PyMethodDef def_reset_eeg_loss_stats();

// testing_functions.cpp
PyMethodDef def_name();
PyMethodDef def_build_mock_device_info_response();
PyMethodDef def_build_mock_generic_response();
PyMethodDef def_generate_mock_response();
PyMethodDef def_setup_mock_transport();
PyMethodDef def_setup_mock_dfu_transport();
PyMethodDef def_get_mock_dfu_state();
PyMethodDef def_create_mock_eeg_data();
PyMethodDef def_create_mock_eeg_data_with_waveform();
PyMethodDef def_create_mock_imu_data();
PyMethodDef def_create_mock_device_event();
PyMethodDef def_create_mock_ppg_data();
PyMethodDef def_create_mock_ppg_data_with_vitals();

// algo_functions.cpp
PyMethodDef def_algo_initialize();
PyMethodDef def_algo_shutdown();
PyMethodDef def_set_attention_callback();
PyMethodDef def_set_meditation_callback();
PyMethodDef def_set_emotion_callback();
PyMethodDef def_set_stress_callback();
PyMethodDef def_eeg_engine_feed_data();

}  // namespace vorna::py

// A vectorcall module function with its help text.
#define VORNA_METHOD(name, doc) \
    PyMethodDef { #name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(name)), METH_FASTCALL | METH_KEYWORDS, doc }

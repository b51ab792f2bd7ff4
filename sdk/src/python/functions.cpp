// The module function table, in registration order.
#include "python/functions.hpp"

#include "python/registry.hpp"

#include <vector>

namespace vorna::py {

bool add_functions(ModuleBuilder& module) {
    // Definitions must outlive the module: the table is never freed.
    static auto* table = new std::vector<PyMethodDef>{
        def_initialize_central_adapter(),
        def_start_scan_with_uuids(),
        def_stop_scan(),
        def_is_scanning(),
        def_connect_ble(),
        def_disconnect_ble(),
        def_ble_write_value(),
        def_set_adapter_state_callback(),
        def_set_device_discovered_callback(),
        def_set_connection_state_callback(),
        def_set_battery_level_callback(),
        def_set_eeg_data_callback(),
        def_set_imu_data_callback(),
        def_set_ppg_data_callback(),
        def_set_device_event_callback(),
        def_get_device_short_name(),
        def_set_device_name(),
        def_get_device_name(),
        def_setup_device(),
        def_sync_time(),
        def_get_device_info(),
        def_set_eeg_config(),
        def_set_imu_config(),
        def_set_ppg_config(),
        def_get_runtime_info(),
        def_get_sensor_config(),
        def_get_software_version(),
        def_get_product_id(),
        def_get_color_id(),
        def_get_headset_status(),
        def_set_eq_setting(),
        def_set_key_setting(),
        def_set_prompt_language(),
        def_get_connected_devices(),
        def_factory_reset(),
        def_set_spatial_audio(),
        def_set_wear_detection(),
        def_set_volume_up_long_press(),
        def_set_volume_down_long_press(),
        def_set_anc_setting(),
        def_set_dual_connect(),
        def_set_game_mode(),
        def_set_hires_audio(),
        def_find_headset(),
        def_get_last_event(),
        def_get_event_history(),
        def_set_debug_enabled(),
        def_get_eeg_loss_stats(),
        def_reset_eeg_loss_stats(),
        def_set_write_callback(),
        def_build_mock_device_info_response(),
        def_build_mock_generic_response(),
        def_generate_mock_response(),
        def_setup_mock_transport(),
        def_setup_mock_dfu_transport(),
        def_get_mock_dfu_state(),
        def_create_mock_eeg_data(),
        def_create_mock_eeg_data_with_waveform(),
        def_create_mock_imu_data(),
        def_create_mock_device_event(),
        def_create_mock_ppg_data(),
        def_create_mock_ppg_data_with_vitals(),
        def_algo_initialize(),
        def_algo_shutdown(),
        def_set_attention_callback(),
        def_set_meditation_callback(),
        def_set_emotion_callback(),
        def_set_stress_callback(),
        def_eeg_engine_feed_data(),
    };
    for (auto& def : *table)
        if (!module.add_function(&def)) return false;
    return true;
}

}  // namespace vorna::py

// Generators of well-formed MCU -> app frames: sensor packets, device events
// and answers, for driving the receive pipeline without a headset. Every
// signal is a deterministic function of the arguments, computed in single
// precision with the C library's sinf, so frames are reproducible to the bit.
#pragma once

#include "proto/message.hpp"
#include "utils/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::testing {

enum class Waveform { Sine, Square, Triangle, Sawtooth };

// Case-insensitive: "sine", "square", "triangle", "sawtooth".
Result<Waveform, std::string> parse_waveform(std::string_view name);

// Six channels of 200 ms at `sample_rate_hz` (channel k at 2k + 8 Hz, 150 uV
// amplitude). Fails for rate 0 and for rates whose packet would not fit one frame.
Result<std::vector<uint8_t>, std::string> create_mock_eeg_data(uint32_t seq_num, uint32_t sample_rate_hz,
                                                               Waveform waveform);
// 50 ms of accelerometer and gyroscope samples. Fails for rates whose packet
// would not fit one frame.
Result<std::vector<uint8_t>, std::string> create_mock_imu_data(uint32_t seq_num, uint32_t sample_rate_hz);
// 25 raw samples and slowly varying vitals; `mode` is only reported.
std::vector<uint8_t> create_mock_ppg_data(uint32_t seq_num, uint32_t mode);
std::vector<uint8_t> create_mock_ppg_data_with_vitals(uint32_t seq_num, uint32_t heart_rate, uint32_t spo2,
                                                      uint32_t hrv, bool skin_contact);
std::vector<uint8_t> create_mock_device_event(uint32_t timestamp, int32_t event_type);

// Answers to inject for a request with `msg_id`. Fails for a serial number too long for one frame.
Result<std::vector<uint8_t>, std::string> build_mock_device_info_response(uint32_t msg_id, std::string serial_number);
std::vector<uint8_t> build_mock_generic_response(uint32_t msg_id);

// The signals above, packet by packet, for the streaming headset, which
// chooses its own packet sizes and timestamps.
// Channel statuses and `samples` six-channel samples, the first one sample
// number seq_num * samples of the stream.
void fill_eeg_samples(::proto::vorna::EegData& eeg, uint32_t seq_num, uint32_t samples, uint32_t sample_rate_hz,
                      Waveform waveform);
// One cycle over `samples` accelerometer and gyroscope samples; a sensor that is off gets no bytes.
void fill_imu_samples(::proto::vorna::ImuData& imu, uint32_t samples, bool acc, bool gyro);
// Contact, vitals for seq_num, and `raw_samples` raw samples numbered from first_raw.
void fill_ppg_report(::proto::vorna::PpgReport& report, uint32_t seq_num, uint32_t first_raw, uint32_t raw_samples);

}  // namespace vorna::testing

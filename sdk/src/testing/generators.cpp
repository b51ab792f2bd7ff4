/*
 * Builds framed VornaResp messages for tests: synthetic EEG, IMU and PPG sensor packets, device
 * events, and device-info and generic command answers. Each create_ or build_ function fills one
 * protobuf response, using the fill_ helpers for sensor content, and passes it to
 * proto::frame_response. The helpers derive every value from the sequence number and sample index,
 * so the same inputs always give the same bytes and consecutive packets continue the same
 * waveforms. Builders whose payload size depends on their input return a Result and check the
 * encoded size against the 16-bit payload length first; the others return the frame directly.
 */
#include "testing/generators.hpp"

#include "proto/message.hpp"
#include "proto/frame_builder.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace vorna::testing {
namespace {

namespace pv = ::proto::vorna;
using proto::VornaResp;

constexpr float PI = 3.1415927f;
constexpr float TWO_PI = 6.2831855f;
constexpr float EEG_AMPLITUDE_UV = 150.0f;
constexpr int EEG_CHANNELS = 6;
// Per-channel centres that fill_eeg_samples swings by up to 20% either way; a swung value above
// LEADOFF_IMPEDANCE marks that channel as lead-off.
constexpr float IMPEDANCE_BASE[EEG_CHANNELS] = {5000.0f, 8000.0f, 12000.0f, 18000.0f, 6000.0f, 25000.0f};
constexpr float LEADOFF_IMPEDANCE = 30000.0f;
constexpr uint32_t PPG_SAMPLES = 25;
// A frame's payload length field is 16 bits wide.
constexpr std::size_t MAX_PAYLOAD = 0xFFFF;

// Truncation toward zero, clamped to the target range; NaN gives 0.
template <class Int>
Int saturate(float x) {
    // NaN fails every comparison, so it is caught first. For int32 the maximum converts to
    // 2147483648.0f, which is itself out of range, hence >=. Examples: sat16(40000.0f) gives
    // 32767, sat16(-1.7f) gives -1, and unsigned_part(-4.0f) gives 0.
    if (std::isnan(x)) return 0;
    if (x <= static_cast<float>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
    if (x >= static_cast<float>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
    return static_cast<Int>(x);
}
int16_t sat16(float x) { return saturate<int16_t>(x); }
int32_t sat32(float x) { return saturate<int32_t>(x); }
uint32_t unsigned_part(float x) { return saturate<uint32_t>(x); }

// p is a phase in [0, 1). Triangle gives -1 at 0, 0 at 0.25, 1 at 0.5 and falls back toward -1.
// Sawtooth rises from -1 toward 1. Sine, and any value not listed, falls out of the switch to
// sin(2πp).
float unit_wave(Waveform waveform, float p) {
    switch (waveform) {
    case Waveform::Square: return p < 0.5f ? 1.0f : -1.0f;
    case Waveform::Triangle: return p < 0.5f ? 4.0f * p - 1.0f : 3.0f - 4.0f * p;
    case Waveform::Sawtooth: return 2.0f * p - 1.0f;
    case Waveform::Sine: break;
    }
    return std::sin(2.0f * p * PI);
}

void put_i16(std::string& out, int16_t v) {
    // Little-endian two's complement: -2 becomes 0xFFFE and is written as FE, then FF.
    const auto u = static_cast<uint16_t>(v);
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
}

// The frame, or `too_large` when the payload overflows the length field.
Result<std::vector<uint8_t>, std::string> frame_if_fits(const VornaResp& resp, std::string too_large) {
    // The encoded size is checked before framing, so an oversized payload becomes the caller's
    // error text instead of reaching frame_response.
    if (resp.ByteSizeLong() > MAX_PAYLOAD) return Err{std::move(too_large)};
    return proto::frame_response(resp);
}

std::string rate_too_high(uint32_t sample_rate_hz, const char* what) {
    return fmt::format("sample_rate_hz {} is too high: the {} packet does not fit one frame", sample_rate_hz, what);
}

}  // namespace

void fill_eeg_samples(::proto::vorna::EegData& eeg, uint32_t seq_num, uint32_t samples, uint32_t sample_rate_hz,
                      Waveform waveform) {
    for (int k = 0; k < EEG_CHANNELS; ++k) {
        // Impedance drifts slowly with the packet number and is offset per channel by its index.
        // Channel 0 stays within 4000 to 6000, and channel 5 within 20000 to 30000.
        const float impedance =
            (std::sin(static_cast<float>(seq_num) * 0.1f + static_cast<float>(k)) * 0.2f + 1.0f) * IMPEDANCE_BASE[k];
        auto* status = eeg.add_channel_status();
        status->set_impedance(impedance);
        status->set_leadoff(impedance > LEADOFF_IMPEDANCE);
    }
    auto* voltages = eeg.mutable_eeg_voltages();
    voltages->Reserve(static_cast<int>(samples) * EEG_CHANNELS);
    const float rate = static_cast<float>(sample_rate_hz);
    // first is the absolute index of this packet's first sample. With an unchanged samples count,
    // packet seq_num continues exactly where packet seq_num-1 ended.
    const float first = static_cast<float>(seq_num) * static_cast<float>(samples);
    for (uint32_t j = 0; j < samples; ++j) {
        const float t = static_cast<float>(j) + first;
        for (int k = 0; k < EEG_CHANNELS; ++k) {
            const float kf = static_cast<float>(k);
            // Channel k advances (2k+8)/rate cycles per sample, so it makes 2k+8 cycles per second
            // of samples (8 for channel 0, 18 for channel 5), starting 0.3k/(2π) cycles in.
            // Voltages are stored sample-major, six channel values per sample.
            const float phase = kf * 0.3f / TWO_PI + static_cast<float>(2 * k + 8) * t / rate;
            const float p = std::fmod(phase, 1.0f);
            voltages->Add(unit_wave(waveform, p) * EEG_AMPLITUDE_UV);
        }
    }
}

void fill_imu_samples(::proto::vorna::ImuData& imu, uint32_t samples, bool acc, bool gyro) {
    constexpr std::size_t SAMPLE_BYTES = 6;
    std::string acc_bytes, gyro_bytes;
    acc_bytes.reserve(samples * SAMPLE_BYTES);
    gyro_bytes.reserve(samples * SAMPLE_BYTES);
    for (uint32_t i = 0; i < samples; ++i) {
        // One full sine and cosine turn spans the packet whatever its sample count; the division
        // never sees 0 because the loop only runs while i < samples.
        const float angle = 2.0f * static_cast<float>(i) * PI / static_cast<float>(samples);
        const float s = std::sin(angle), c = std::cos(angle);
        // Each sample is three little-endian int16 axes, 6 bytes. The third accelerometer axis
        // adds a constant 16384 to its swing.
        put_i16(acc_bytes, sat16(s * 100.0f));
        put_i16(acc_bytes, sat16(c * 100.0f));
        put_i16(acc_bytes, static_cast<int16_t>(sat16(s * 50.0f) + 16384));
        put_i16(gyro_bytes, sat16(s * 50.0f));
        put_i16(gyro_bytes, sat16(c * 50.0f));
        put_i16(gyro_bytes, sat16(s * 30.0f));
    }
    // Both byte strings are always built; acc and gyro only choose which of them are attached to
    // the message.
    if (acc) imu.set_acc_data(std::move(acc_bytes));
    if (gyro) imu.set_gyro_data(std::move(gyro_bytes));
    imu.set_acc_scale(1.0f);
    imu.set_gyro_scale(1.0f);
}

void fill_ppg_report(::proto::vorna::PpgReport& report, uint32_t seq_num, uint32_t first_raw, uint32_t raw_samples) {
    // Skin contact is off on every 20th packet (seq 0, 20, 40 and so on) and on otherwise.
    report.set_contact(seq_num % 20 == 0 ? pv::ContactStatus::ContactOff : pv::ContactStatus::ContactOn);
    for (uint32_t i = 0; i < raw_samples; ++i) {
        // Raw samples are spaced 0.1 apart by absolute index. Callers pass seq_num*raw_samples as
        // first_raw, so the raw waves run on across packets.
        const float t = static_cast<float>(first_raw + i) * 0.1f;
        auto* raw = report.add_raw();
        raw->set_green1(50000 + sat32(std::sin(1.2f * t) * 10000.0f));
        raw->set_green2(48000 + sat32(std::sin(1.2f * t + 0.1f) * 9000.0f));
        raw->set_ir(30000 + sat32(std::sin(t) * 5000.0f));
        raw->set_red(25000 + sat32(std::sin(t + 0.2f) * 4000.0f));
    }
    const float a = static_cast<float>(seq_num) * 0.1f;
    // unsigned_part clamps the negative half of each sine to 0, so values only rise above their
    // base. hr is 720 + 10×(0..8), from 720 to 800 in steps of 10, on the tenfold scale
    // create_mock_ppg_data_with_vitals uses.
    report.mutable_hr()->set_hr(720 + 10 * unsigned_part(8.0f * std::sin(a)));
    report.mutable_hr()->set_confidence(90 + unsigned_part(8.0f * std::sin(0.3f * a)));
    report.mutable_hrv()->add_rr_intervals(45 + unsigned_part(15.0f * std::sin(0.7f * a)));
    report.mutable_hrv()->set_confidence(85 + unsigned_part(12.0f * std::sin(0.5f * a)));
    report.mutable_spo2()->set_spo2(97 + unsigned_part(2.0f * std::sin(0.3f * a)));
    report.mutable_spo2()->set_confidence(88 + unsigned_part(10.0f * std::sin(0.4f * a)));
}

Result<Waveform, std::string> parse_waveform(std::string_view name) {
    std::string lower(name);
    // Lowercasing is ASCII-only, so 'Sine' and 'SINE' both match. The error text quotes the name
    // exactly as given.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "sine") return Waveform::Sine;
    if (lower == "square") return Waveform::Square;
    if (lower == "triangle") return Waveform::Triangle;
    if (lower == "sawtooth") return Waveform::Sawtooth;
    return Err{fmt::format("Invalid waveform type: '{}'. Must be one of: sine, square, triangle, sawtooth", name)};
}

Result<std::vector<uint8_t>, std::string> create_mock_eeg_data(uint32_t seq_num, uint32_t sample_rate_hz,
                                                               Waveform waveform) {
    if (sample_rate_hz == 0) return Err{std::string("sample_rate_hz must be greater than 0")};
    // n = rate/5: 256 Hz gives 51 samples, and rates below 5 give an empty packet.
    const uint32_t n = sample_rate_hz / 5;  // 200 ms per packet
    // Refuse before allocating: the voltages alone would overflow the frame.
    if (static_cast<uint64_t>(n) * EEG_CHANNELS * sizeof(float) > MAX_PAYLOAD)
        return Err{rate_too_high(sample_rate_hz, "EEG")};

    VornaResp resp;
    auto* eeg = resp.mutable_sensor_data()->mutable_eeg_data();
    eeg->set_seq_num(seq_num);
    eeg->set_timestamp_ms(seq_num * 125u);
    // The rate field always carries the 256 Hz value, whatever sample_rate_hz the samples were
    // generated at.
    eeg->set_sample_rate_hz(pv::EegSampleRate::EEG_SAMPLE_RATE_256HZ);
    fill_eeg_samples(*eeg, seq_num, n, sample_rate_hz, waveform);
    eeg->set_filter(1);
    // Channel status and headers also count toward the payload, so the full message is checked
    // again after filling.
    return frame_if_fits(resp, rate_too_high(sample_rate_hz, "EEG"));
}

Result<std::vector<uint8_t>, std::string> create_mock_imu_data(uint32_t seq_num, uint32_t sample_rate_hz) {
    // n = rate/20: 100 Hz gives 5 samples, and rates below 20 give none.
    const uint32_t n = sample_rate_hz >= 20 ? sample_rate_hz / 20 : 0;  // 50 ms per packet
    constexpr std::size_t SAMPLE_BYTES = 6;
    // Twelve bytes per sample (acc plus gyro) allow at most n = 5461, so rates from 109240 Hz up
    // are refused here.
    if (static_cast<uint64_t>(n) * 2 * SAMPLE_BYTES > MAX_PAYLOAD) return Err{rate_too_high(sample_rate_hz, "IMU")};

    VornaResp resp;
    auto* imu = resp.mutable_sensor_data()->mutable_imu_data();
    imu->set_seq_num(seq_num);
    imu->set_timestamp_ms(seq_num * 10u);
    // Only the listed rates are cast straight into the enum. Any other rate is reported as the 100
    // Hz value, while n still follows sample_rate_hz.
    switch (sample_rate_hz) {
    case 25:
    case 50:
    case 100:
    case 200:
    case 400:
    case 800: imu->set_sample_rate(static_cast<pv::ImuSampleRate::Enum>(sample_rate_hz)); break;
    default: imu->set_sample_rate(pv::ImuSampleRate::IMU_SAMPLE_RATE_100HZ);
    }
    fill_imu_samples(*imu, n, true, true);
    return frame_if_fits(resp, rate_too_high(sample_rate_hz, "IMU"));
}

std::vector<uint8_t> create_mock_ppg_data(uint32_t seq_num, uint32_t mode) {
    VornaResp resp;
    auto* ppg = resp.mutable_sensor_data()->mutable_ppg_data();
    ppg->set_seq_num(seq_num);
    ppg->set_timestamp_ms(seq_num * 40u);
    ppg->set_report_rate(pv::PpgReportRate::PPG_REPORT_RATE_25HZ);
    ppg->set_mode(mode);

    // first_raw = seq_num*25, with 25 raw samples per packet, keeps raw indices consecutive from
    // one packet to the next.
    fill_ppg_report(*ppg->mutable_report(), seq_num, seq_num * 25u, PPG_SAMPLES);
    return proto::frame_response(resp);
}

std::vector<uint8_t> create_mock_ppg_data_with_vitals(uint32_t seq_num, uint32_t heart_rate, uint32_t spo2,
                                                      uint32_t hrv, bool skin_contact) {
    VornaResp resp;
    auto* ppg = resp.mutable_sensor_data()->mutable_ppg_data();
    ppg->set_seq_num(seq_num);
    ppg->set_timestamp_ms(seq_num * 1000u);
    ppg->set_report_rate(pv::PpgReportRate::PPG_REPORT_RATE_1HZ);
    ppg->set_mode(14);  // heart rate, HRV and SpO2

    auto* report = ppg->mutable_report();
    report->set_contact(skin_contact ? pv::ContactStatus::ContactOn : pv::ContactStatus::ContactOff);
    // hr is sent at ten times heart_rate. Each confidence is 0 when its value is 0 and a fixed
    // number otherwise.
    report->mutable_hr()->set_hr(heart_rate * 10u);
    report->mutable_hr()->set_confidence(heart_rate != 0 ? 95 : 0);
    report->mutable_hrv()->add_rr_intervals(hrv);
    report->mutable_hrv()->set_confidence(hrv != 0 ? 90 : 0);
    report->mutable_spo2()->set_spo2(spo2);
    report->mutable_spo2()->set_confidence(spo2 != 0 ? 92 : 0);
    return proto::frame_response(resp);
}

std::vector<uint8_t> create_mock_device_event(uint32_t timestamp, int32_t event_type) {
    VornaResp resp;
    resp.mutable_device_event()->set_timestamp(timestamp);
    resp.mutable_device_event()->set_type(static_cast<pv::DeviceEventType::Enum>(event_type));
    return proto::frame_response(resp);
}

Result<std::vector<uint8_t>, std::string> build_mock_device_info_response(uint32_t msg_id, std::string serial_number) {
    VornaResp resp;
    resp.set_msg_id(msg_id);
    resp.set_error(pv::ErrorCode::None);
    // The size is read before serial_number is moved into the message, because the error text
    // still needs it afterwards.
    const size_t serial_size = serial_number.size();
    resp.mutable_device_info()->set_serial_number(std::move(serial_number));
    return frame_if_fits(resp, fmt::format("serial_number of {} bytes does not fit one frame", serial_size));
}

std::vector<uint8_t> build_mock_generic_response(uint32_t msg_id) {
    VornaResp resp;
    resp.set_msg_id(msg_id);
    resp.set_error(pv::ErrorCode::None);
    return proto::frame_response(resp);
}

}  // namespace vorna::testing

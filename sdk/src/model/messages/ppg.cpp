// A PPG packet: the record the PPG callback receives.
#include "model/callbacks.hpp"
#include "model/messages/messages.hpp"
#include "model/stream_clocks.hpp"
#include "model/types.hpp"

#include <cstring>

namespace vorna::model {

// Returns no record when the packet has no report, so on_ppg times and delivers nothing for it; a
// report lacking hr, hrv or spo2 leaves those fields and their confidences at 0.
std::optional<PPGData> ppg_record_from(const ::proto::vorna::PpgData& packet) {
    if (!packet.has_report()) return std::nullopt;
    const auto& report = packet.report();
    PPGData d;
    d.seq_num = packet.seq_num();
    d.timestamp_ms = packet.timestamp_ms();
    d.mode = packet.mode();
    d.report_rate = static_cast<uint32_t>(packet.report_rate());
    if (report.has_hr()) {
        // Integer division truncates: a reported 725 becomes 72.
        d.heart_rate = report.hr().hr() / 10;
        d.hr_confidence = report.hr().confidence();
    }
    if (report.has_hrv()) {
        // Only the first RR interval is kept; an empty list gives 0.
        d.hrv = report.hrv().rr_intervals_size() > 0 ? report.hrv().rr_intervals(0) : 0;
        d.hrv_confidence = report.hrv().confidence();
    }
    if (report.has_spo2()) {
        d.spo2 = report.spo2().spo2();
        d.spo2_confidence = report.spo2().confidence();
    }
    d.skin_contact = report.contact() == ::proto::vorna::ContactStatus::ContactOn;
    // Each raw sample becomes four values in the order green1, green2, ir, red, and sample_count
    // relies on that: three raw entries give twelve values.
    d.raw_data.reserve(static_cast<size_t>(report.raw_size()) * 4);
    for (const auto& raw : report.raw()) {
        d.raw_data.push_back(raw.green1());
        d.raw_data.push_back(raw.green2());
        d.raw_data.push_back(raw.ir());
        d.raw_data.push_back(raw.red());
    }
    return d;
}

std::optional<PPGData> ppg_record_from(proto::PpgPacket&& packet) {
    if (!packet.report) return std::nullopt;
    const auto& report = *packet.report;
    PPGData d;
    d.seq_num = packet.seq_num;
    d.timestamp_ms = packet.timestamp_ms;
    d.mode = packet.mode;
    d.report_rate = static_cast<uint32_t>(packet.report_rate);
    if (report.hr) {
        d.heart_rate = report.hr->value / 10;
        d.hr_confidence = report.hr->confidence;
    }
    if (report.hrv) {
        d.hrv = report.hrv->rr_intervals.empty() ? 0 : report.hrv->rr_intervals.front();
        d.hrv_confidence = report.hrv->confidence;
    }
    if (report.spo2) {
        d.spo2 = report.spo2->value;
        d.spo2_confidence = report.spo2->confidence;
    }
    d.skin_contact = report.contact == ::proto::vorna::ContactStatus::ContactOn;
    // Resized rather than reserved because memcpy writes into existing elements; the static_assert
    // makes sure each raw value lays out as four int32 in that order.
    d.raw_data.resize(report.raw.size() * 4);
    static_assert(sizeof(proto::PpgRawValue) == 4 * sizeof(int32_t), "green1, green2, ir, red in a row");
    if (!report.raw.empty())
        std::memcpy(d.raw_data.data(), report.raw.data(), report.raw.size() * sizeof(proto::PpgRawValue));
    return d;
}

// Values short of a whole group of four belong to no sample: ten values would count as two
// samples.
size_t sample_count(const PPGData& data) { return data.raw_data.size() / 4; }

void messages::on_ppg(const std::string& device_id, StreamClocks& clocks, double host_time,
                      std::optional<PPGData> record) {
    if (!record) return;
    // Timed before the record is moved into the callback, so it reaches the callback with
    // host_times already set.
    clocks.time(*record, host_time);
    callbacks::ppg_data().use([&](const auto& callback) { callback(device_id, std::move(*record)); });
}

}  // namespace vorna::model

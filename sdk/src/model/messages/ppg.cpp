// A PPG packet: the record the PPG callback receives.
#include "model/callbacks.hpp"
#include "model/messages/messages.hpp"
#include "model/stream_clocks.hpp"
#include "model/types.hpp"

namespace vorna::model {

std::optional<PPGData> ppg_record_from(const ::proto::vorna::PpgData& packet) {
    if (!packet.has_report()) return std::nullopt;
    const auto& report = packet.report();
    PPGData d;
    d.seq_num = packet.seq_num();
    d.timestamp_ms = packet.timestamp_ms();
    d.mode = packet.mode();
    d.report_rate = static_cast<uint32_t>(packet.report_rate());
    if (report.has_hr()) {
        d.heart_rate = report.hr().hr() / 10;
        d.hr_confidence = report.hr().confidence();
    }
    if (report.has_hrv()) {
        d.hrv = report.hrv().rr_intervals_size() > 0 ? report.hrv().rr_intervals(0) : 0;
        d.hrv_confidence = report.hrv().confidence();
    }
    if (report.has_spo2()) {
        d.spo2 = report.spo2().spo2();
        d.spo2_confidence = report.spo2().confidence();
    }
    d.skin_contact = report.contact() == ::proto::vorna::ContactStatus::ContactOn;
    d.raw_data.reserve(static_cast<size_t>(report.raw_size()) * 4);
    for (const auto& raw : report.raw()) {
        d.raw_data.push_back(raw.green1());
        d.raw_data.push_back(raw.green2());
        d.raw_data.push_back(raw.ir());
        d.raw_data.push_back(raw.red());
    }
    return d;
}

size_t sample_count(const PPGData& data) { return data.raw_data.size() / 4; }

void messages::on_ppg(const std::string& device_id, StreamClocks& clocks, double host_time,
                      const ::proto::vorna::PpgData& ppg) {
    auto record = ppg_record_from(ppg);
    if (!record) return;
    clocks.time(*record, host_time);
    callbacks::ppg_data().invoke(device_id, *record);
}

}  // namespace vorna::model

/*
 * Decodes a sensor stream payload straight from its protobuf wire bytes into a SensorPacket, and
 * rebuilds the schema's VornaResp from one. decode_sensor_packet walks the top-level fields with a
 * Reader and hands the sensor_data content to sensor_data, which picks the eeg, imu or ppg reader;
 * those descend through for_each_field into the nested readers in the same way. A field number or
 * wire type a lambda does not expect makes it return false, and that false unwinds the whole walk
 * to std::nullopt. Voltage, status and IMU byte storage is drawn from sample_storage on first use,
 * so capacity handed back by earlier records is reused.
 */
#include "proto/sensor_packet.hpp"

#include "proto/sample_storage.hpp"

#include <bit>
#include <cstring>

namespace vorna::proto {
namespace {

// Protobuf writes fixed32 values little-endian, so a plain memcpy into a float is only correct on
// a little-endian host.
static_assert(std::endian::native == std::endian::little, "floats are copied as they lie on the wire");

// Protobuf wire type numbers; every reader below compares against these three, so any other wire
// type ends in a rejection.
enum Wire : uint8_t { VARINT = 0, FIXED32 = 5, LENGTH = 2 };

// A cursor over one message's bytes. Every read that meets something outside
// the plain shape (a long tag, a truncated value, a varint longer than ten
// bytes) fails, and the whole packet is left to the general decoder.
class Reader {
public:
    Reader(const uint8_t* begin, const uint8_t* end) : pos_(begin), end_(end) {}

    bool done() const { return pos_ == end_; }

    // A one-byte tag: every field taken here has a number below 16.
    bool tag(uint32_t& number, uint8_t& wire) {
        // A set high bit means the tag varint continues, i.e. a field number of 16 or more, which
        // is refused. Example: byte 0x32 gives number 6 and wire 2, the length-delimited
        // sensor_data field.
        if (pos_ == end_ || (*pos_ & 0x80) != 0) return false;
        number = *pos_ >> 3;
        wire = *pos_ & 7;
        ++pos_;
        // Field number 0 is invalid in protobuf, so it fails like a long tag.
        return number != 0;
    }

    bool varint(uint64_t& out) {
        uint64_t value = 0;
        // Seven payload bits per byte, lowest group first, while the high bit says more follow.
        // Example: bytes 0xAC 0x02 give 0x2C | (2 << 7) = 300.
        for (int i = 0; i < 10; ++i) {
            if (pos_ == end_) return false;
            const uint8_t b = *pos_++;
            // The tenth byte starts at bit 63, so only 0 or 1 fit; a larger value, including one
            // with the continuation bit set, is refused.
            if (i == 9 && b > 1) return false;  // bits beyond 64
            value |= uint64_t(b & 0x7F) << (7 * i);
            if ((b & 0x80) == 0) {
                out = value;
                return true;
            }
        }
        return false;
    }

    // 32-bit integer fields keep the low 32 bits of the varint, as libprotobuf does.
    template <class T>
    bool varint32(T& out) {
        uint64_t v = 0;
        if (!varint(v)) return false;
        // Narrowing through uint32_t first keeps the low 32 bits, so a negative int32 sent as a
        // ten-byte varint (-1 is 0xFFFFFFFFFFFFFFFF) comes back as -1.
        out = static_cast<T>(static_cast<uint32_t>(v));
        return true;
    }

    bool boolean(bool& out) {
        uint64_t v = 0;
        if (!varint(v)) return false;
        // Any nonzero varint counts as true.
        out = v != 0;
        return true;
    }

    bool float32(float& out) {
        // A fixed32 value is four raw bytes; fewer left means the message is truncated.
        if (end_ - pos_ < 4) return false;
        std::memcpy(&out, pos_, 4);
        pos_ += 4;
        return true;
    }

    // The content of a length-delimited field.
    bool length(Reader& content) {
        uint64_t n = 0;
        const uint8_t* start = pos_;
        // A length prefix over five bytes, or a length running past this reader's end, fails. The
        // returned reader is bounded to exactly n bytes and this cursor jumps past them, so nested
        // reads cannot run beyond the field.
        if (!varint(n) || pos_ - start > 5 || n > static_cast<uint64_t>(end_ - pos_)) return false;
        content = Reader(pos_, pos_ + n);
        pos_ += n;
        return true;
    }

    const uint8_t* pos() const { return pos_; }
    std::size_t left() const { return static_cast<std::size_t>(end_ - pos_); }

private:
    const uint8_t* pos_;
    const uint8_t* end_;
};

// Calls `on_field(number, wire)` for each field of a message; false at a bad
// tag or as soon as `on_field` returns false (it has read the field's value).
template <class OnField>
bool for_each_field(Reader& r, OnField on_field) {
    uint32_t number = 0;
    uint8_t wire = 0;
    // Stops exactly at the end of the bytes; an empty message succeeds with every field left at
    // its default.
    while (!r.done()) {
        if (!r.tag(number, wire) || !on_field(number, wire)) return false;
    }
    return true;
}

// The lambda reads through the same `r` that for_each_field advances, so each value it reads moves
// the cursor past that field before the next tag is taken.
bool channel_status(Reader r, ChannelStatusValue& out) {
    return for_each_field(r, [&](uint32_t number, uint8_t wire) {
        // A repeated scalar simply overwrites the earlier value, so the last one wins.
        if (number == 1 && wire == VARINT) return r.boolean(out.leadoff);
        if (number == 2 && wire == FIXED32) return r.float32(out.impedance);
        return false;
    });
}

bool eeg(Reader r, EegPacket& out) {
    return for_each_field(r, [&](uint32_t number, uint8_t wire) {
        // Only numbers 1, 2, 3 and 5 may carry a varint; any other varint field rejects the
        // packet.
        if (wire == VARINT) {
            switch (number) {
            case 1: return r.varint32(out.seq_num);
            case 2: return r.varint32(out.timestamp_ms);
            case 3: return r.varint32(out.sample_rate_hz);
            case 5: return r.varint32(out.filter);
            default: return false;
            }
        }
        // An empty placeholder that length() points at the field's content.
        Reader content(nullptr, nullptr);
        if (number == 4 && wire == LENGTH) {
            // Storage for the statuses of a headset's channels.
            if (out.channel_status.capacity() == 0) {
                out.channel_status = sample_storage::take_statuses();
                out.channel_status.reserve(8);
            }
            // Each field 4 appends one status, so the statuses keep their wire order.
            return r.length(content) && channel_status(content, out.channel_status.emplace_back());
        }
        // Packed voltages must be a whole number of floats: 32 bytes append 8 values after those
        // already read, so several packed chunks join end to end. Pooled storage is drawn only
        // when the chunk is non-empty.
        if (number == 6 && wire == LENGTH) {
            if (!r.length(content) || content.left() % 4 != 0) return false;
            if (content.left() > 0) {
                if (out.eeg_voltages.capacity() == 0) out.eeg_voltages = sample_storage::take_floats();
                const std::size_t at = out.eeg_voltages.size();
                out.eeg_voltages.resize(at + content.left() / 4);
                std::memcpy(out.eeg_voltages.data() + at, content.pos(), content.left());
            }
            return true;
        }
        // The unpacked form appends one float per tag and grows the vector directly, without
        // drawing from sample_storage.
        if (number == 6 && wire == FIXED32) return r.float32(out.eeg_voltages.emplace_back());
        return false;
    });
}

bool imu(Reader r, ImuPacket& out) {
    return for_each_field(r, [&](uint32_t number, uint8_t wire) {
        if (wire == VARINT) {
            switch (number) {
            case 1: return r.varint32(out.seq_num);
            case 2: return r.varint32(out.timestamp_ms);
            case 3: return r.varint32(out.sample_rate);
            default: return false;
            }
        }
        // Field 4 fills acc_data and field 5 gyro_data; a second occurrence of either replaces the
        // first, as libprotobuf does for bytes.
        if ((number == 4 || number == 5) && wire == LENGTH) {
            Reader content(nullptr, nullptr);
            if (!r.length(content)) return false;
            std::string& bytes = number == 4 ? out.acc_data : out.gyro_data;
            // An empty string draws pooled storage before the bytes are copied in.
            if (bytes.empty()) bytes = sample_storage::take_bytes();
            // As (pointer, length): from a pair of byte pointers the string would build a copy first.
            bytes.assign(reinterpret_cast<const char*>(content.pos()), content.left());
            return true;
        }
        // Both scales are fixed32 floats; a varint with either number is refused by the switch
        // above.
        if (number == 6 && wire == FIXED32) return r.float32(out.acc_scale);
        if (number == 7 && wire == FIXED32) return r.float32(out.gyro_scale);
        return false;
    });
}

// A message field's content read into `slot`, which must still be empty: a
// second one would be merged into the first, which is left to the general
// decoder.
template <class T, class Read>
bool read_once(Reader& r, std::optional<T>& slot, Read read) {
    // A second occurrence of a singular message field fails here, since libprotobuf would merge it
    // into the first.
    if (slot) return false;
    Reader content(nullptr, nullptr);
    // The slot is filled before decoding; a failure fails the whole packet, so a half-read value
    // is never returned.
    return r.length(content) && read(content, slot.emplace());
}

bool ppg_raw(Reader r, PpgRawValue& out) {
    return for_each_field(r, [&](uint32_t number, uint8_t wire) {
        // Every raw channel is a varint numbered 1 to 4.
        if (wire != VARINT) return false;
        switch (number) {
        case 1: return r.varint32(out.green1);
        case 2: return r.varint32(out.green2);
        case 3: return r.varint32(out.ir);
        case 4: return r.varint32(out.red);
        default: return false;
        }
    });
}

bool ppg_result(Reader r, PpgResultValue& out) {
    return for_each_field(r, [&](uint32_t number, uint8_t wire) {
        // tag() never yields number 0, so `number <= 2` admits only 1 (value) and 2 (confidence).
        return wire == VARINT && number <= 2 && r.varint32(number == 1 ? out.value : out.confidence);
    });
}

bool ppg_hrv(Reader r, PpgHrvValue& out) {
    return for_each_field(r, [&](uint32_t number, uint8_t wire) {
        // Unpacked intervals append one per tag; the packed branch below reads back-to-back
        // varints until the content ends, failing on a varint cut off at its end.
        if (number == 1 && wire == VARINT) return r.varint32(out.rr_intervals.emplace_back());
        if (number == 1 && wire == LENGTH) {  // packed
            Reader content(nullptr, nullptr);
            if (!r.length(content)) return false;
            while (!content.done()) {
                if (!content.varint32(out.rr_intervals.emplace_back())) return false;
            }
            return true;
        }
        if (number == 2 && wire == VARINT) return r.varint32(out.confidence);
        return false;
    });
}

bool ppg_report(Reader r, PpgReportValue& out) {
    return for_each_field(r, [&](uint32_t number, uint8_t wire) {
        // contact is the only varint field; every other field here must be length-delimited.
        if (number == 1 && wire == VARINT) return r.varint32(out.contact);
        if (wire != LENGTH) return false;
        Reader content(nullptr, nullptr);
        switch (number) {
        // raw is repeated and appends one value per occurrence, while hr, hrv and spo2 are
        // singular and go through read_once; hr and spo2 share one layout.
        case 2: return r.length(content) && ppg_raw(content, out.raw.emplace_back());
        case 3: return read_once(r, out.hr, ppg_result);
        case 4: return read_once(r, out.hrv, ppg_hrv);
        case 5: return read_once(r, out.spo2, ppg_result);
        default: return false;
        }
    });
}

bool ppg(Reader r, PpgPacket& out) {
    return for_each_field(r, [&](uint32_t number, uint8_t wire) {
        if (wire == VARINT) {
            switch (number) {
            case 1: return r.varint32(out.seq_num);
            case 2: return r.varint32(out.timestamp_ms);
            case 3: return r.varint32(out.report_rate);
            case 4: return r.varint32(out.mode);
            default: return false;
            }
        }
        // The report may appear at most once, for the same merging reason.
        if (number == 5 && wire == LENGTH) return read_once(r, out.report, ppg_report);
        return false;
    });
}

// Exactly one of eeg_data, imu_data and ppg_data, once: a repeated message field would
// be merged, which is left to the general decoder.
bool sensor_data(Reader r, SensorPacket& out) {
    // `seen` is checked before any content is read, so a second member of the oneof, whether the
    // same one or another, rejects the packet.
    bool seen = false;
    const bool ok = for_each_field(r, [&](uint32_t number, uint8_t wire) {
        Reader content(nullptr, nullptr);
        if (wire != LENGTH || seen || !r.length(content)) return false;
        seen = true;
        switch (number) {
        case 1: return eeg(content, out.data.emplace<EegPacket>());
        case 2: return imu(content, out.data.emplace<ImuPacket>());
        case 3: return ppg(content, out.data.emplace<PpgPacket>());
        default: return false;
        }
    });
    // An empty sensor_data with no member fails because `seen` stays false.
    return ok && seen;
}

}  // namespace

std::optional<SensorPacket> decode_sensor_packet(std::span<const uint8_t> payload) {
    Reader r(payload.data(), payload.data() + payload.size());
    // Built in place so the readers write straight into the result; sensor_data replaces the
    // default variant alternative.
    std::optional<SensorPacket> packet(std::in_place);
    bool has_sensor_data = false;
    const bool ok = for_each_field(r, [&](uint32_t number, uint8_t wire) {
        // msg_id and error may come before or after sensor_data; repeated ones keep the last
        // value.
        if (number == 1 && wire == VARINT) return r.varint32(packet->msg_id);
        if (number == 2 && wire == VARINT) return r.varint32(packet->error);
        // A second sensor_data tag fails the condition and reaches the final false.
        if (number == 6 && wire == LENGTH && !has_sensor_data) {
            has_sensor_data = true;
            Reader content(nullptr, nullptr);
            return r.length(content) && sensor_data(content, *packet);
        }
        return false;
    });
    // A response with no sensor_data, or any rejection, goes to the general decoder.
    if (!ok || !has_sensor_data) return std::nullopt;
    return packet;
}

::proto::vorna::VornaResp SensorPacket::to_resp() const {
    ::proto::vorna::VornaResp resp;
    resp.set_msg_id(msg_id);
    // The stored numbers are cast back to the schema's enums unchanged, including values the enum
    // does not name.
    resp.set_error(static_cast<::proto::vorna::ErrorCode::Enum>(error));
    // The sensor_data sub-message is always created, and the variant's alternative picks which one
    // of its three members is filled.
    auto* sensor = resp.mutable_sensor_data();
    if (const auto* e = std::get_if<EegPacket>(&data)) {
        auto* out = sensor->mutable_eeg_data();
        out->set_seq_num(e->seq_num);
        out->set_timestamp_ms(e->timestamp_ms);
        out->set_sample_rate_hz(static_cast<::proto::vorna::EegSampleRate::Enum>(e->sample_rate_hz));
        for (const auto& status : e->channel_status) {
            auto* s = out->add_channel_status();
            s->set_leadoff(status.leadoff);
            s->set_impedance(status.impedance);
        }
        out->set_filter(e->filter);
        // Copies the voltages as one range into the repeated field.
        out->mutable_eeg_voltages()->Add(e->eeg_voltages.begin(), e->eeg_voltages.end());
    } else if (const auto* i = std::get_if<ImuPacket>(&data)) {
        auto* out = sensor->mutable_imu_data();
        out->set_seq_num(i->seq_num);
        out->set_timestamp_ms(i->timestamp_ms);
        out->set_sample_rate(static_cast<::proto::vorna::ImuSampleRate::Enum>(i->sample_rate));
        out->set_acc_data(i->acc_data);
        out->set_gyro_data(i->gyro_data);
        out->set_acc_scale(i->acc_scale);
        out->set_gyro_scale(i->gyro_scale);
    } else {
        // std::get cannot throw here: the two other alternatives were handled above.
        const auto& p = std::get<PpgPacket>(data);
        auto* out = sensor->mutable_ppg_data();
        out->set_seq_num(p.seq_num);
        out->set_timestamp_ms(p.timestamp_ms);
        out->set_report_rate(static_cast<::proto::vorna::PpgReportRate::Enum>(p.report_rate));
        out->set_mode(p.mode);
        // The report is set only when one was decoded, so an absent report stays absent in the
        // message.
        if (p.report) {
            auto* report = out->mutable_report();
            report->set_contact(static_cast<::proto::vorna::ContactStatus::Enum>(p.report->contact));
            for (const auto& raw : p.report->raw) {
                auto* r = report->add_raw();
                r->set_green1(raw.green1);
                r->set_green2(raw.green2);
                r->set_ir(raw.ir);
                r->set_red(raw.red);
            }
            // The decoded value goes into the schema's hr field, and for SpO2 below into spo2.
            if (const auto& hr = p.report->hr) {
                report->mutable_hr()->set_hr(hr->value);
                report->mutable_hr()->set_confidence(hr->confidence);
            }
            if (const auto& hrv = p.report->hrv) {
                report->mutable_hrv()->mutable_rr_intervals()->Add(hrv->rr_intervals.begin(), hrv->rr_intervals.end());
                report->mutable_hrv()->set_confidence(hrv->confidence);
            }
            if (const auto& spo2 = p.report->spo2) {
                report->mutable_spo2()->set_spo2(spo2->value);
                report->mutable_spo2()->set_confidence(spo2->confidence);
            }
        }
    }
    return resp;
}

}  // namespace vorna::proto

// Test support functions: the write callback, the mock headsets and the frame
// generators.
#include "model/callbacks.hpp"
#include "python/bind/args.hpp"
#include "python/bind/callback.hpp"
#include "python/bind/convert.hpp"
#include "python/bind/fastcall.hpp"
#include "python/bind/gil.hpp"
#include "python/registry.hpp"
#include "testing/generators.hpp"
#include "testing/mock_headset.hpp"
#include "testing/mock_transport.hpp"

#include <memory>
#include <stdexcept>

namespace vorna::py {
namespace {

// Passed to parse_callback together with the setter's name when the write callback is parsed.
constexpr std::string_view kTarget = "vorna_sdk::python::testing";

// A generator result: the frame, or ValueError with the generator's text.
PyObject* frame_or_error(const Result<std::vector<uint8_t>, std::string>& r) {
    // A failed generator result becomes ValueError carrying the generator's text, for example the
    // too-high sample rate message. On success the frame is returned as a new bytes object.
    if (!r) {
        PyErr_SetString(PyExc_ValueError, r.error().c_str());
        return nullptr;
    }
    return to_py_bytes(r.value());
}

VORNA_FASTCALL(set_write_callback) {
    std::shared_ptr<PyCallback> cb;
    // cb stays empty for None. Other objects that cannot be called make parse_callback fail, and
    // the function then returns null with the exception set.
    if (!parse_callback(kTarget, "set_write_callback", args, nargs, kwnames, cb)) return nullptr;
    if (!cb) {
        callbacks::write().clear();  // frames go to BLE again
        Py_RETURN_NONE;
    }
    // A raising callback fails the write: the command ends at once with the
    // exception's text instead of waiting for an answer to a frame never sent.
    callbacks::write().set([cb](const std::string& id, const std::vector<uint8_t>& data) {
        // The shared_ptr is copied into the slot's lambda, so the Python callable stays alive as
        // long as the slot holds it. try_call builds the (device_id, data) tuple, where N hands
        // the new str and bytes to the tuple. It returns an error text only when building or
        // calling failed.
        if (auto error = cb->try_call([&] { return Py_BuildValue("(NN)", to_py(id), to_py_bytes(data)); }))
            throw std::runtime_error(*error);
    });
    Py_RETURN_NONE;
}

VORNA_FASTCALL(build_mock_device_info_response) {
    // The Signature is built once per process and reused by every call; msg_id and serial_number
    // may be given by position or by name.
    static const Signature sig{"build_mock_device_info_response", {"msg_id", "serial_number"}};
    uint32_t msg_id = 0;
    std::string serial;
    if (!parse_args(sig, args, nargs, kwnames, msg_id, serial)) return nullptr;
    // A serial number too long for one frame comes back as ValueError through frame_or_error.
    return frame_or_error(testing::build_mock_device_info_response(msg_id, serial));
}

VORNA_FASTCALL(build_mock_generic_response) {
    static const Signature sig{"build_mock_generic_response", {"msg_id"}};
    uint32_t msg_id = 0;
    if (!parse_args(sig, args, nargs, kwnames, msg_id)) return nullptr;
    // The generic answer has no variable-length content, so it is framed directly without a size
    // check.
    return to_py_bytes(testing::build_mock_generic_response(msg_id));
}

VORNA_FASTCALL(generate_mock_response) {
    static const Signature sig{"generate_mock_response", {"command_data"}};
    std::vector<uint8_t> frame;
    if (!parse_args(sig, args, nargs, kwnames, frame)) return nullptr;
    std::optional<std::vector<uint8_t>> answer;
    {
        // The generator runs without the interpreter lock so other Python threads keep going. The
        // bytes object is created only after the lock is taken back at the end of the block.
        AllowThreads unlocked;
        answer = testing::generate_response(frame);
    }
    // None when the generator has no answer for the given command frame.
    if (!answer) Py_RETURN_NONE;
    return to_py_bytes(*answer);
}

VORNA_FASTCALL(setup_mock_transport) {
    static const Signature sig{"setup_mock_transport", {"response_delay_ms"}};
    // The default comes from MOCK_RESPONSE_DELAY. parse_args_with_defaults, with zero required
    // arguments, overwrites it only when response_delay_ms is passed.
    auto delay_ms = static_cast<uint32_t>(testing::MOCK_RESPONSE_DELAY.count());
    if (!parse_args_with_defaults(sig, 0, args, nargs, kwnames, delay_ms)) return nullptr;
    {
        AllowThreads unlocked;
        // Installing the transport happens without the interpreter lock held, like the other calls
        // into the testing layer that may block.
        testing::install_mock_transport(std::chrono::milliseconds(delay_ms));
    }
    Py_RETURN_NONE;
}

VORNA_FASTCALL(setup_mock_dfu_transport) {
    static const Signature sig{"setup_mock_dfu_transport", {}};
    if (!parse_args(sig, args, nargs, kwnames)) return nullptr;
    {
        AllowThreads unlocked;
        testing::install_mock_dfu_transport();
    }
    Py_RETURN_NONE;
}

// One device id or a list of them; false with TypeError otherwise.
bool device_ids(PyObject* o, std::vector<std::string>& ids) {
    ConversionError err;
    std::string one;
    // A str is tested first and kept as a single id, so one id is never read as a sequence;
    // anything else must convert to a list of strings. PyUnicode_Check is repeated after
    // conversion to know which branch filled ids.
    if (PyUnicode_Check(o) ? convert(o, one, err) : convert(o, ids, err)) {
        if (PyUnicode_Check(o)) ids.push_back(std::move(one));
        return true;
    }
    // The TypeError names the device_id parameter and carries what the conversion reported.
    raise_argument_error("device_id", err);
    return false;
}

VORNA_FASTCALL(start_mock_headset) {
    static const Signature sig{"start_mock_headset", {"device_id", "speed", "loss", "drift_ppm", "seed"}};
    // Extra positional arguments are rejected before parsing, so speed, loss, drift_ppm and seed
    // stay keyword-only as the help text's signature shows; only device_id is required.
    if (nargs > 1) {
        PyErr_Format(PyExc_TypeError, "start_mock_headset() takes 1 positional argument but %zd were given", nargs);
        return nullptr;
    }
    Ref ids_arg;
    // options starts from MockHeadsetOptions' own defaults, and only the keywords actually passed
    // overwrite them.
    testing::MockHeadsetOptions options;
    if (!parse_args_with_defaults(sig, 1, args, nargs, kwnames, ids_arg, options.speed, options.loss, options.drift_ppm,
                                  options.seed))
        return nullptr;
    std::vector<std::string> ids;
    if (!device_ids(ids_arg.get(), ids)) return nullptr;
    // Options are checked before any headset starts, so a bad option starts none of the listed ids
    // and raises ValueError with the checker's text.
    if (auto problem = testing::check_options(options)) {
        PyErr_SetString(PyExc_ValueError, problem->c_str());
        return nullptr;
    }
    {
        AllowThreads unlocked;
        // Every id in the list gets a headset with the same options, started in list order.
        for (const auto& id : ids) testing::start_mock_headset(id, options);
    }
    Py_RETURN_NONE;
}

VORNA_FASTCALL(stop_mock_headset) {
    static const Signature sig{"stop_mock_headset", {"device_id"}};
    Ref ids_arg;
    if (!parse_args(sig, args, nargs, kwnames, ids_arg)) return nullptr;
    std::vector<std::string> ids;
    if (!device_ids(ids_arg.get(), ids)) return nullptr;
    bool all_stopped = true;
    {
        AllowThreads unlocked;
        // stop_mock_headset is called first, so every id is stopped even after one that was not
        // running. With the operands swapped, && would skip the remaining ids once all_stopped
        // turned false. An empty list returns True.
        for (const auto& id : ids) all_stopped = testing::stop_mock_headset(id) && all_stopped;
    }
    return to_py(all_stopped);
}

VORNA_FASTCALL(mock_headset_counts) {
    static const Signature sig{"mock_headset_counts", {"device_id"}};
    std::string id;
    if (!parse_args(sig, args, nargs, kwnames, id)) return nullptr;
    // Called with the interpreter lock held, unlike the start and stop calls.
    auto counts = testing::mock_headset_counts(id);
    if (!counts) Py_RETURN_NONE;
    // A new dict of both counts is returned; None above means no headset runs for that id.
    return make_dict({{"sent", to_py(counts->sent)}, {"lost", to_py(counts->lost)}});
}

VORNA_FASTCALL(get_mock_dfu_state) {
    static const Signature sig{"get_mock_dfu_state", {}};
    if (!parse_args(sig, args, nargs, kwnames)) return nullptr;
    testing::MockDfuSnapshot state;
    {
        AllowThreads unlocked;
        // The snapshot is copied out while the lock is released, and the dict is built only
        // afterwards.
        state = testing::mock_dfu_state();
    }
    return make_dict({{"firmware_size", to_py(state.firmware_size)},
                      {"received_size", to_py(state.received_size)},
                      {"state", to_py(state.state)}});
}

VORNA_FASTCALL(create_mock_eeg_data) {
    static const Signature sig{"create_mock_eeg_data", {"seq_num", "sample_rate_hz"}};
    uint32_t seq = 0, rate = 0;
    if (!parse_args(sig, args, nargs, kwnames, seq, rate)) return nullptr;
    // Uses the sine waveform. A rate of 0 or one too high for a frame surfaces as ValueError.
    return frame_or_error(testing::create_mock_eeg_data(seq, rate, testing::Waveform::Sine));
}

VORNA_FASTCALL(create_mock_eeg_data_with_waveform) {
    static const Signature sig{"create_mock_eeg_data_with_waveform", {"seq_num", "sample_rate_hz", "waveform_type"}};
    uint32_t seq = 0, rate = 0;
    std::string waveform;
    if (!parse_args(sig, args, nargs, kwnames, seq, rate, waveform)) return nullptr;
    // The name is matched without regard to ASCII case. An unknown name raises ValueError before
    // any frame is built.
    auto kind = testing::parse_waveform(waveform);
    if (!kind) {
        PyErr_SetString(PyExc_ValueError, kind.error().c_str());
        return nullptr;
    }
    return frame_or_error(testing::create_mock_eeg_data(seq, rate, kind.value()));
}

VORNA_FASTCALL(create_mock_imu_data) {
    static const Signature sig{"create_mock_imu_data", {"seq_num", "sample_rate_hz"}};
    uint32_t seq = 0, rate = 0;
    if (!parse_args(sig, args, nargs, kwnames, seq, rate)) return nullptr;
    // Rates below 20 give a packet without samples rather than an error.
    return frame_or_error(testing::create_mock_imu_data(seq, rate));
}

VORNA_FASTCALL(create_mock_device_event) {
    static const Signature sig{"create_mock_device_event", {"timestamp", "event_type"}};
    uint32_t timestamp = 0;
    int32_t type = 0;
    if (!parse_args(sig, args, nargs, kwnames, timestamp, type)) return nullptr;
    // Device events, PPG packets and vitals packets are always produced, so their bytes are
    // returned without a Result check.
    return to_py_bytes(testing::create_mock_device_event(timestamp, type));
}

VORNA_FASTCALL(create_mock_ppg_data) {
    static const Signature sig{"create_mock_ppg_data", {"seq_num", "mode"}};
    uint32_t seq = 0, mode = 0;
    if (!parse_args(sig, args, nargs, kwnames, seq, mode)) return nullptr;
    return to_py_bytes(testing::create_mock_ppg_data(seq, mode));
}

VORNA_FASTCALL(create_mock_ppg_data_with_vitals) {
    static const Signature sig{"create_mock_ppg_data_with_vitals",
                               {"seq_num", "heart_rate", "spo2", "hrv", "skin_contact"}};
    uint32_t seq = 0, heart_rate = 0, spo2 = 0, hrv = 0;
    bool contact = false;
    if (!parse_args(sig, args, nargs, kwnames, seq, heart_rate, spo2, hrv, contact)) return nullptr;
    return to_py_bytes(testing::create_mock_ppg_data_with_vitals(seq, heart_rate, spo2, hrv, contact));
}

}  // namespace

// Ends with the empty entry the registry expects. add_functions registers the entries in this
// order.
PyMethodDef testing_functions[] = {
    VORNA_METHOD(set_write_callback,
                 "set_write_callback(callback)\n--\n\n"
                 "Set write callback (for testing and custom transport)\n\n"
                 "Called as callback(device_id, data) with each outgoing frame (bytes) instead of a BLE write. "
                 "An exception it raises fails that command at once (False or None, with the error logged as "
                 "\"Failed to send command: ...\"). None clears the callback, and frames go to BLE again; anything "
                 "else that cannot be called raises TypeError."),
    VORNA_METHOD(build_mock_device_info_response,
                 "build_mock_device_info_response(msg_id, serial_number)\n--\n\n"
                 "Build mock device info response (for testing)"),
    VORNA_METHOD(build_mock_generic_response,
                 "build_mock_generic_response(msg_id)\n--\n\n"
                 "Build mock generic response (for testing)"),
    VORNA_METHOD(generate_mock_response,
                 "generate_mock_response(command_data)\n--\n\n"
                 "Parse command and generate appropriate mock response (for testing)"),
    VORNA_METHOD(setup_mock_transport,
                 "setup_mock_transport(response_delay_ms=10)\n--\n\nSetup mock transport for testing"),
    VORNA_METHOD(setup_mock_dfu_transport, "setup_mock_dfu_transport()\n--\n\nSetup mock DFU transport for testing"),
    VORNA_METHOD(start_mock_headset,
                 "start_mock_headset(device_id, *, speed=1.0, loss=0.0, drift_ppm=0.0, seed=None)\n--\n\n"
                 "Start a mock headset for a device id (or each id of a list) that streams like the real one: "
                 "it answers commands as the mock transport does, and once its sensors are switched on with "
                 "set_eeg_config, set_imu_config or set_ppg_config it sends EEG (50-sample packets), IMU and "
                 "PPG packets at their rates, a power-on event and battery levels (one percent less a minute), "
                 "through the device's receive "
                 "path.\n\n"
                 "speed: headset seconds per real second (faster than 1, the records' host times run at "
                 "the headset's pace from its start, as in the same run in real time); "
                 "loss: probability that a data packet is lost; "
                 "drift_ppm: how much faster the headset's clock runs than the host's; seed: of the loss draws. "
                 "Installs the mock headsets into the write slot (writes for other ids are answered as by the "
                 "mock transport); a running headset for the same id is replaced. Raises ValueError for bad options."),
    VORNA_METHOD(stop_mock_headset,
                 "stop_mock_headset(device_id)\n--\n\n"
                 "Stop the mock headset of a device id (or of each id of a list). Returns whether every one was "
                 "running."),
    VORNA_METHOD(mock_headset_counts,
                 "mock_headset_counts(device_id)\n--\n\n"
                 "Data packets a running mock headset has sent and lost on purpose: {'sent': n, 'lost': n}, or "
                 "None when none runs for the id."),
    VORNA_METHOD(get_mock_dfu_state, "get_mock_dfu_state()\n--\n\nGet mock DFU state for verification"),
    VORNA_METHOD(create_mock_eeg_data,
                 "create_mock_eeg_data(seq_num, sample_rate_hz)\n--\n\n"
                 "Create mock EEG data packet (for testing and visualization)"),
    VORNA_METHOD(create_mock_eeg_data_with_waveform,
                 "create_mock_eeg_data_with_waveform(seq_num, sample_rate_hz, waveform_type)\n--\n\n"
                 "Create mock EEG data packet with specific waveform type"),
    VORNA_METHOD(create_mock_imu_data,
                 "create_mock_imu_data(seq_num, sample_rate_hz)\n--\n\n"
                 "Create mock IMU data packet (for testing and visualization)"),
    VORNA_METHOD(create_mock_device_event,
                 "create_mock_device_event(timestamp, event_type)\n--\n\n"
                 "Create mock device event packet (for testing)"),
    VORNA_METHOD(create_mock_ppg_data,
                 "create_mock_ppg_data(seq_num, mode)\n--\n\n"
                 "Create mock PPG data packet (for testing and visualization)"),
    VORNA_METHOD(create_mock_ppg_data_with_vitals,
                 "create_mock_ppg_data_with_vitals(seq_num, heart_rate, spo2, hrv, skin_contact)\n--\n\n"
                 "Create mock PPG data packet with custom vital signs"),
    {},
};

}  // namespace vorna::py

// The algorithm engine's module functions: initialise, shut down, feed by
// hand, and the four score callback setters.
//
// The engine lock and the interpreter lock: every function here releases the
// interpreter lock before it asks for the engine lock, and the engine calls
// the score callbacks (which take the interpreter lock) only after releasing
// its own, so a Python feeder and a device listener never wait on each other.
#include "algo/engine.hpp"
#include "model/device.hpp"
#include "model/types.hpp"
#include "python/bind/args.hpp"
#include "python/bind/callback.hpp"
#include "python/delivery.hpp"
#include "python/bind/convert.hpp"
#include "python/bind/fastcall.hpp"
#include "python/bind/gil.hpp"
#include "python/registry.hpp"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <vector>

namespace vorna::py {
namespace {

constexpr std::string_view kCallbacksTarget = "vorna_sdk::python::callbacks";

// `channel_status`: None, or a sequence of (leadoff: bool, impedance: float).
struct ChannelStatusList {
    std::optional<std::vector<model::ChannelStatus>> items;
};

bool convert_status_item(PyObject* item, model::ChannelStatus& out, ConversionError& err) {
    if (!PyTuple_Check(item)) {
        err = not_an_instance(item, "tuple");
        return false;
    }
    if (PyTuple_GET_SIZE(item) != 2) {
        err = {PyExc_TypeError,
               fmt::format("expected a tuple of 2 items (leadoff, impedance), got {}", PyTuple_GET_SIZE(item))};
        return false;
    }
    double impedance = 0;
    if (!convert(PyTuple_GET_ITEM(item, 0), out.leadoff, err)) return false;
    if (!convert(PyTuple_GET_ITEM(item, 1), impedance, err)) return false;
    out.impedance = static_cast<float>(impedance);
    return true;
}

// Found by parse_args through argument-dependent lookup.
bool convert(PyObject* o, ChannelStatusList& out, ConversionError& err) {
    if (o == Py_None) {
        out.items.reset();
        return true;
    }
    std::vector<model::ChannelStatus> items;
    if (!convert_sequence(o, items, err, "a str cannot be read as a sequence of channel statuses", convert_status_item))
        return false;
    out.items = std::move(items);
    return true;
}

VORNA_FASTCALL(algo_initialize) {
    static const Signature sig{"algo_initialize", {}};
    if (!parse_args(sig, args, nargs, kwnames)) return nullptr;
    {
        AllowThreads unlocked;
        algo::engine().initialize();
    }
    Py_RETURN_NONE;
}

VORNA_FASTCALL(algo_shutdown) {
    static const Signature sig{"algo_shutdown", {}};
    if (!parse_args(sig, args, nargs, kwnames)) return nullptr;
    {
        AllowThreads unlocked;
        algo::engine().shutdown();
    }
    Py_RETURN_NONE;
}

VORNA_FASTCALL(eeg_engine_feed_data) {
    static const Signature sig{"eeg_engine_feed_data",
                               {"device_id", "eeg_voltages", "num_channels", "channel_status", "sample_rate", "seq_num",
                                "timestamp_ms", "filter"}};
    std::string device_id;
    std::vector<float> voltages;
    uint64_t num_channels = 0;
    ChannelStatusList channel_status;  // converted for its errors; the engine reads only channel 0's voltages
    uint32_t sample_rate = 0, seq_num = 0, timestamp_ms = 0, filter = 0;
    if (!parse_args(sig, args, nargs, kwnames, device_id, voltages, num_channels, channel_status, sample_rate, seq_num,
                    timestamp_ms, filter))
        return nullptr;
    {
        AllowThreads unlocked;
        algo::engine().feed(device_id, voltages, num_channels);
    }
    Py_RETURN_NONE;
}

// Each setter wraps the callable and replaces the slot's content; None clears it.
template <class Slot, class Invoke>
PyObject* score_setter(const char* fname, Slot& slot, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       Invoke invoke) {
    std::shared_ptr<PyCallback> cb;
    if (!parse_callback(kCallbacksTarget, fname, args, nargs, kwnames, cb)) return nullptr;
    if (!cb) {
        slot.clear();
    } else {
        // Scores computed by a device's listener reach Python in order with that device's records.
        slot.set([cb, invoke](const std::string& device_id, auto... scores) {
            deliver(device_id, [cb, invoke, device_id, scores...] { invoke(*cb, device_id, scores...); });
        });
    }
    Py_RETURN_NONE;
}

// callback(device_id, score)
void call_with_score(const PyCallback& cb, const std::string& device_id, float score) {
    cb.call([&] { return Py_BuildValue("(NN)", to_py(device_id), to_py(score)); });
}

VORNA_FASTCALL(set_attention_callback) {
    return score_setter("set_attention_callback", algo::engine().attention_callback(), args, nargs, kwnames,
                        call_with_score);
}

VORNA_FASTCALL(set_meditation_callback) {
    return score_setter(
        "set_meditation_callback", algo::engine().meditation_callback(), args, nargs, kwnames,
        [](const PyCallback& cb, const std::string& device_id, float awareness, float relaxation) {
            cb.call([&] { return Py_BuildValue("(NNN)", to_py(device_id), to_py(awareness), to_py(relaxation)); });
        });
}

VORNA_FASTCALL(set_emotion_callback) {
    return score_setter("set_emotion_callback", algo::engine().emotion_callback(), args, nargs, kwnames,
                        call_with_score);
}

VORNA_FASTCALL(set_stress_callback) {
    return score_setter("set_stress_callback", algo::engine().stress_callback(), args, nargs, kwnames, call_with_score);
}

}  // namespace

PyMethodDef algo_functions[] = {
    VORNA_METHOD(algo_initialize,
                 "algo_initialize()\n--\n\n"
                 "Initialize EEG algo engine (loads TFLite models).\n\n"
                 "Call once before setting algo callbacks. Safe to call multiple times."),
    VORNA_METHOD(algo_shutdown,
                 "algo_shutdown()\n--\n\n"
                 "Shut down EEG algo engine, releasing model resources."),
    VORNA_METHOD(set_attention_callback,
                 "set_attention_callback(callback)\n--\n\n"
                 "Set attention callback.\n\n"
                 "Called as callback(device_id, attention); attention is a 0-100 score (float), smoothed, from every "
                 "8th full 1200-sample window." VORNA_CALLBACK_CALL),
    VORNA_METHOD(set_meditation_callback,
                 "set_meditation_callback(callback)\n--\n\n"
                 "Set meditation callback (awareness + relaxation).\n\n"
                 "Called as callback(device_id, awareness, relaxation); each is a 0-100 score (float), from every "
                 "8th full 1200-sample window." VORNA_CALLBACK_CALL),
    VORNA_METHOD(set_emotion_callback,
                 "set_emotion_callback(callback)\n--\n\n"
                 "Set emotion callback.\n\n"
                 "Called as callback(device_id, emotion); emotion is a 0-100 score (float), from every 5th stress "
                 "score." VORNA_CALLBACK_CALL),
    VORNA_METHOD(set_stress_callback,
                 "set_stress_callback(callback)\n--\n\n"
                 "Set stress callback.\n\n"
                 "Called as callback(device_id, stress); stress is a 0-100 score (float), smoothed, from every 5th "
                 "full 1200-sample window." VORNA_CALLBACK_CALL),
    VORNA_METHOD(eeg_engine_feed_data,
                 "eeg_engine_feed_data(device_id, eeg_voltages, num_channels, channel_status, sample_rate, seq_num, "
                 "timestamp_ms, filter)\n--\n\n"
                 "Feed raw multi-channel EEG data to the algo engine.\n\n"
                 "The engine extracts channel 0 from the interleaved voltages (num_channels values a sample), "
                 "accumulates a 1200-sample window per device, runs all loaded models when they are due and fires "
                 "the registered attention, meditation, stress and emotion callbacks.\n\n"
                 "eeg_voltages in microvolts; channel_status (None or (leadoff, impedance) pairs), sample_rate, "
                 "seq_num, timestamp_ms and filter are checked but do not change the result. The models run on the "
                 "calling thread, and the callbacks are called on it before this returns. Does nothing before "
                 "algo_initialize()."),
    {},
};

}  // namespace vorna::py

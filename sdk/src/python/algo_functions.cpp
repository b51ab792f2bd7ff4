// The algorithm engine's module functions: initialise, shut down, feed by
// hand, the four score callback setters, and the band powers of a window.
//
// The engine lock and the interpreter lock: every function here releases the
// interpreter lock before it asks for the engine lock, and the engine calls
// the score callbacks (which take the interpreter lock) only after releasing
// its own, so a Python feeder and a device listener never wait on each other.
#include "algo/band_powers.hpp"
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

#include <array>
#include <iterator>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vorna::py {
namespace {

// Passed to parse_callback with each setter's own name, and shared by all four score setters.
constexpr std::string_view kCallbacksTarget = "vorna_sdk::python::callbacks";

// `channel_status`: None, or a sequence of (leadoff: bool, impedance: float).
struct ChannelStatusList {
    // Empty when the argument was None; otherwise one status per tuple, in the given order. An
    // empty sequence gives an engaged but empty vector.
    std::optional<std::vector<model::ChannelStatus>> items;
};

// Accepts only a real tuple of exactly two items. Item 0 must be True or False, because the bool
// conversion refuses 0 and 1; item 1 may be anything the float conversion reads. The impedance
// goes through double and is narrowed to float, and a failure on item 0 stops before item 1 is
// read. For example, (True, 3) gives leadoff true and impedance 3.0f, while [True, 3] fails as not
// a tuple.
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
    // None is accepted only as the whole argument, not as an item. Items are built in a local
    // vector, so a failure part-way leaves `out` as it was.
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

// With an empty signature, parse_args takes its fast path only for a bare call. Any positional or
// keyword argument goes through match_args and raises TypeError before the engine is touched.
VORNA_FASTCALL(algo_initialize) {
    static const Signature sig{"algo_initialize", {}};
    if (!parse_args(sig, args, nargs, kwnames)) return nullptr;
    {
        AllowThreads unlocked;
        algo::engine().initialize();
    }
    Py_RETURN_NONE;
}

// Parsing comes first, so a call with arguments raises without shutting anything down.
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
    // These four are parsed so that a wrong type or an out-of-range integer raises TypeError or
    // OverflowError, but none of them is passed on.
    uint32_t sample_rate = 0, seq_num = 0, timestamp_ms = 0, filter = 0;
    if (!parse_args(sig, args, nargs, kwnames, device_id, voltages, num_channels, channel_status, sample_rate, seq_num,
                    timestamp_ms, filter))
        return nullptr;
    {
        AllowThreads unlocked;
        // Only the device id, the voltages and the channel count reach the engine. The voltages
        // are Python numbers narrowed to float, and a bytes object is refused by the conversion.
        algo::engine().feed(device_id, voltages, num_channels);
    }
    Py_RETURN_NONE;
}

// Each setter wraps the callable and replaces the slot's content; None clears it.
template <class Slot, class Invoke>
PyObject* score_setter(const char* fname, Slot& slot, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       Invoke invoke) {
    // Stays null when the argument is None, which selects the clearing branch below.
    std::shared_ptr<PyCallback> cb;
    if (!parse_callback(kCallbacksTarget, fname, args, nargs, kwnames, cb)) return nullptr;
    if (!cb) {
        slot.clear();
    } else {
        // Scores computed by a device's listener reach Python in order with that device's records.
        slot.set([cb, invoke](const std::string& device_id, auto... scores) {
            // The generic lambda's parameter pack lets one setter serve both one-score and
            // two-score slots. cb, invoke, the device id and each score are captured by value, so
            // the deferred call holds its own share of the callback and its own copy of the id
            // after the engine's call returns.
            deliver(device_id, [cb, invoke, device_id, scores...] { invoke(*cb, device_id, scores...); });
        });
    }
    Py_RETURN_NONE;
}

// callback(device_id, score)
void call_with_score(const PyCallback& cb, const std::string& device_id, float score) {
    // The N format hands the new references from to_py over to the tuple, so the callback receives
    // (device_id, score) and nothing is left to release here.
    cb.call([&] { return Py_BuildValue("(NN)", to_py(device_id), to_py(score)); });
}

// call_with_score serves attention, emotion and stress alike, since each of those slots delivers a
// single float after the device id.
VORNA_FASTCALL(set_attention_callback) {
    return score_setter("set_attention_callback", algo::engine().attention_callback(), args, nargs, kwnames,
                        call_with_score);
}

VORNA_FASTCALL(set_meditation_callback) {
    return score_setter(
        "set_meditation_callback", algo::engine().meditation_callback(), args, nargs, kwnames,
        [](const PyCallback& cb, const std::string& device_id, float awareness, float relaxation) {
            // Same as call_with_score but builds a three-item tuple, awareness before relaxation,
            // matching the slot's argument order.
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

// band_powers(samples, sample_rate): one window (a 1-D float32/float64 buffer
// or a sequence of numbers) gives a dict of floats; a C-contiguous 2-D buffer
// of n windows gives a dict of float64 memoryviews of length n.
constexpr const char* kReportKeys[] = {"theta",      "alpha",          "beta",           "total",
                                       "engagement", "relative_alpha", "relative_theta", "beta_alpha",
                                       "attention",  "relaxation",     "awareness",      "stress"};

// Indices line up with kReportKeys one for one: 0 is theta, 3 is total, 11 is stress. report_dict
// and float64_view both index by that position, so reordering either list without the other
// attaches values to the wrong keys.
std::array<double, 12> report_values(const algo::BandReport& r) {
    const auto& p = r.powers;
    const auto& i = r.indices;
    return {p.theta,          p.alpha,      p.beta,      p.total,      i.engagement, i.relative_alpha,
            i.relative_theta, i.beta_alpha, i.attention, i.relaxation, i.awareness,  i.stress};
}

// A dict of key -> value(k) for every report key, or null with an exception set.
template <class Value>
PyObject* report_dict(Value value) {
    // Ref owns the dict and each value, so any early return drops what was built so far.
    // PyDict_SetItemString adds its own reference to v, and v's Ref releases the one from value(k)
    // at the end of each pass.
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    for (size_t k = 0; k < std::size(kReportKeys); ++k) {
        Ref v = Ref::steal(value(k));
        if (!v || PyDict_SetItemString(dict.get(), kReportKeys[k], v.get()) < 0) return nullptr;
    }
    return dict.release();
}

// A read-only float64 memoryview over a new bytes object.
PyObject* float64_view(const std::vector<algo::BandReport>& reports, size_t k) {
    // Eight bytes per float64. For three reports the bytes object is 24 bytes, filled in place
    // before any Python code can see it.
    Ref bytes = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(reports.size() * 8)));
    if (!bytes) return nullptr;
    auto* out = reinterpret_cast<double*>(PyBytes_AS_STRING(bytes.get()));
    for (size_t i = 0; i < reports.size(); ++i) out[i] = report_values(reports[i])[k];
    Ref raw = Ref::steal(PyMemoryView_FromObject(bytes.get()));
    if (!raw) return nullptr;
    // A memoryview of a bytes object is read-only, and cast to 'd' reinterprets its bytes as
    // native doubles. The result therefore has length reports.size().
    return PyObject_CallMethod(raw.get(), "cast", "s", "d");
}

// Returns null so callers can return its result directly, with the ValueError already set.
PyObject* raise_value_error(const std::string& message) {
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return nullptr;
}

// The element type of a float buffer: 'f', 'd', or 0 for anything else.
char float_format(const Py_buffer& view) {
    // A buffer that gives no format string is treated as unsigned bytes, which the checks below
    // then refuse.
    std::string_view f = view.format ? view.format : "B";
    // Native, standard-size native and little-endian prefixes are dropped, so '<d' with itemsize 8
    // gives 'd'. Any other prefix, such as '>', stays and the buffer is refused.
    if (!f.empty() && (f[0] == '@' || f[0] == '=' || f[0] == '<')) f.remove_prefix(1);
    // The item size is checked too, so the format letter alone never decides the element type.
    if (f == "f" && view.itemsize == 4) return 'f';
    if (f == "d" && view.itemsize == 8) return 'd';
    return 0;
}

// Owns one acquired buffer and releases it once on destruction. Copying is deleted so two owners
// can never release the same view.
class BufferView {
public:
    BufferView() = default;
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() {
        if (held_) PyBuffer_Release(&view_);
    }
    // False with an exception set when `o` gives no C-contiguous buffer.
    bool acquire(PyObject* o) {
        // Asks the exporter for a C-contiguous view with its format string. Exporters that cannot
        // provide one fail here, and the view is marked held only after success.
        if (PyObject_GetBuffer(o, &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return false;
        held_ = true;
        return true;
    }
    const Py_buffer& get() const { return view_; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

template <class T>
PyObject* band_powers_of_buffer(const Py_buffer& view, int sample_rate) {
    // view.buf is read as T, which the caller chose from the checked format letter and item size.
    const T* data = static_cast<const T*>(view.buf);
    if (view.ndim == 1) {
        std::span<const T> window(data, static_cast<size_t>(view.shape[0]));
        // The interpreter lock is released only around the computation. The caller's BufferView
        // keeps the buffer acquired throughout, so data stays valid while other Python code runs.
        auto result = [&] {
            AllowThreads unlocked;
            return algo::band_powers(window, sample_rate);
        }();
        if (!result) return raise_value_error(result.error());
        const auto values = report_values(result.value());
        return report_dict([&](size_t k) { return PyFloat_FromDouble(values[k]); });
    }
    // The buffer is 2-D and C-contiguous, so row r starts at r * length. A (3, 256) buffer becomes
    // one span of 768 values cut into three windows, and each key gets a memoryview of length 3.
    const auto rows = static_cast<size_t>(view.shape[0]), length = static_cast<size_t>(view.shape[1]);
    std::span<const T> windows(data, rows * length);
    auto result = [&] {
        AllowThreads unlocked;
        return algo::band_powers(windows, length, sample_rate);
    }();
    if (!result) return raise_value_error(result.error());
    return report_dict([&](size_t k) { return float64_view(result.value(), k); });
}

// A plain function rather than the overloaded convert, so convert_sequence receives one
// unambiguous callable for doubles.
bool convert_number(PyObject* item, double& out, ConversionError& err) { return convert(item, out, err); }

VORNA_FASTCALL(band_powers) {
    static const Signature sig{"band_powers", {"samples", "sample_rate"}};
    Ref samples;
    int32_t sample_rate = 0;
    if (!parse_args(sig, args, nargs, kwnames, samples, sample_rate)) return nullptr;
    // Anything that exports a buffer takes this path, including bytes, whose format 'B' is then
    // refused with TypeError. Everything else is read as a sequence of numbers.
    if (PyObject_CheckBuffer(samples.get())) {
        BufferView buffer;
        if (!buffer.acquire(samples.get())) return nullptr;
        const Py_buffer& view = buffer.get();
        const char format = float_format(view);
        if (format == 0) {
            PyErr_Format(PyExc_TypeError, "argument 'samples': expected a float32 or float64 buffer, got format '%s'",
                         view.format ? view.format : "B");
            return nullptr;
        }
        // A 0-D scalar buffer, or one with three or more dimensions, is refused here after the
        // format check.
        if (view.ndim != 1 && view.ndim != 2) {
            PyErr_Format(PyExc_ValueError, "argument 'samples': expected a 1-D or 2-D buffer, got %d dimensions",
                         view.ndim);
            return nullptr;
        }
        return format == 'f' ? band_powers_of_buffer<float>(view, sample_rate)
                             : band_powers_of_buffer<double>(view, sample_rate);
    }
    // Each item is read through the float conversion into doubles, so ints are accepted and a str
    // is refused with its own message.
    std::vector<double> window;
    ConversionError err;
    if (!convert_sequence(samples.get(), window, err, "a str cannot be read as a sequence of samples",
                          convert_number)) {
        raise_argument_error("samples", err);
        return nullptr;
    }
    // Only a single window is possible on this path; the error text from algo::band_powers becomes
    // the ValueError message.
    auto result = algo::band_powers(std::span<const double>(window), sample_rate);
    if (!result) return raise_value_error(result.error());
    const auto values = report_values(result.value());
    return report_dict([&](size_t k) { return PyFloat_FromDouble(values[k]); });
}

}  // namespace

// The array ends with the all-null entry CPython requires. Each docstring starts with a name(args)
// line followed by a '--' line, the form CPython reads as the function's text signature.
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
    VORNA_METHOD(band_powers,
                 "band_powers(samples, sample_rate)\n--\n\n"
                 "Band powers of an EEG window and the indices the scores stand for.\n\n"
                 "samples: one window of at least sample_rate samples (a sequence of numbers or a 1-D float32 or "
                 "float64 buffer), or a C-contiguous 2-D float32 or float64 buffer of n windows (n, length). "
                 "Powers come from a Welch spectrum (1 s Hann segments, half overlap, linear detrend, density "
                 "scaling), a band [lo, hi) summing its whole-hertz bins: theta 4-8 Hz, alpha 8-13 Hz, beta "
                 "13-30 Hz, total 1-45 Hz, in the input unit squared (uV^2 for uV).\n\n"
                 "Returns a dict: 'theta', 'alpha', 'beta', 'total'; the indices 'engagement' (beta / (alpha + "
                 "theta)), 'relative_alpha', 'relative_theta', 'beta_alpha'; and each index mapped into [0, 1): "
                 "'attention', 'relaxation', 'awareness', 'stress'. Each value is a float for one window, a float64 "
                 "memoryview of length n for n windows. Raises ValueError on a window that is too short or not "
                 "finite, or an unsupported sample rate."),
    {},
};

}  // namespace vorna::py

// The firmware-update classes: DfuConfig, DfuState, DfuStats, DfuProgress and
// DfuManager, and the bridge from progress reports to a Python callable.
#include "dfu/manager.hpp"
#include "python/bind/args.hpp"
#include "python/bind/errors.hpp"
#include "python/bind/awaitable.hpp"
#include "python/bind/gil.hpp"
#include "python/bind/value_type.hpp"
#include "python/convert.hpp"
#include "python/registry.hpp"
#include "utils/log.hpp"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

namespace vorna::py {
namespace {

constexpr std::string_view kTarget = "vorna_sdk::python::dfu";

using dfu::DfuConfig;
using dfu::DfuProgress;
using dfu::DfuState;
using dfu::DfuStats;
using ManagerHandle = std::shared_ptr<dfu::DfuManager>;

PyTypeObject* g_config;
PyTypeObject* g_state;
PyTypeObject* g_stats;
PyTypeObject* g_progress;
PyTypeObject* g_manager;

PyObject* text(std::string_view s) {
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}


// Builds a type with the common slots of this file.
PyTypeObject* build_type(const char* name, size_t basicsize, unsigned flags, std::vector<PyType_Slot> slots) {
    slots.push_back({0, nullptr});
    PyType_Spec spec = {name, static_cast<int>(basicsize), 0, flags, slots.data()};
    return make_type(&spec);
}

constexpr unsigned kNoConstructor = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// ---- DfuConfig -----------------------------------------------------------------------

PyObject* config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const Signature sig{"DfuConfig", {"segment_size", "segment_delay_ms", "response_timeout_ms", "max_retries"}};
    DfuConfig config;
    uint64_t segment_size = config.segment_size;
    if (!parse_tuple_args(sig, 0, args, kwargs, segment_size, config.segment_delay_ms, config.response_timeout_ms,
                          config.max_retries))
        return nullptr;
    config.segment_size = static_cast<size_t>(segment_size);
    // A segment of 0 bytes would divide by zero; one beyond a frame would not fit it.
    if (auto error = dfu::config_error(config)) {
        PyErr_SetString(PyExc_ValueError, error->c_str());
        return nullptr;
    }
    return wrap_value(type, config);
}

PyGetSetDef g_config_getset[] = {
    getter<DfuConfig, [](const DfuConfig& c) { return to_py(uint64_t{c.segment_size}); }>("segment_size",
                                                                                          "Get segment size"),
    getter<DfuConfig, [](const DfuConfig& c) { return to_py(c.segment_delay_ms); }>("segment_delay_ms",
                                                                                   "Get segment delay"),
    getter<DfuConfig, [](const DfuConfig& c) { return to_py(c.response_timeout_ms); }>("response_timeout_ms",
                                                                                      "Get response timeout"),
    getter<DfuConfig, [](const DfuConfig& c) { return to_py(c.max_retries); }>("max_retries", "Get max retries"),
    {},
};

PyObject* config_repr(PyObject* self) {
    const auto& c = value_of<DfuConfig>(self);
    return text(fmt::format("DfuConfig(segment_size={}, segment_delay_ms={}, response_timeout_ms={}, max_retries={})",
                            c.segment_size, c.segment_delay_ms, c.response_timeout_ms, c.max_retries));
}

PyTypeObject* make_config_type() {
    return build_type("vorna_sdk.DfuConfig", sizeof(ValueObject<DfuConfig>), Py_TPFLAGS_DEFAULT,
                      {
                          {Py_tp_new, reinterpret_cast<void*>(config_new)},
                          {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_value<DfuConfig>)},
                          {Py_tp_getset, g_config_getset},
                          {Py_tp_repr, reinterpret_cast<void*>(config_repr)},
                          {Py_tp_doc, const_cast<char*>("DfuConfig(segment_size=512, segment_delay_ms=50, "
                                                        "response_timeout_ms=5000, max_retries=3)\n--\n\n"
                                                        "Python wrapper for DfuConfig")},
                      });
}

// ---- DfuState --------------------------------------------------------------------------

template <DfuState S>
PyObject* is_state(const DfuState& s) {
    return PyBool_FromLong(s == S);
}

PyGetSetDef g_state_getset[] = {
    getter<DfuState, is_state<DfuState::LoadingFile>>("is_loading_file", "Check if state is LoadingFile"),
    getter<DfuState, is_state<DfuState::CalculatingChecksums>>("is_calculating_checksums",
                                                               "Check if state is CalculatingChecksums"),
    getter<DfuState, is_state<DfuState::Starting>>("is_starting", "Check if state is Starting"),
    getter<DfuState, is_state<DfuState::Uploading>>("is_uploading", "Check if state is Uploading"),
    getter<DfuState, is_state<DfuState::Verifying>>("is_verifying", "Check if state is Verifying"),
    getter<DfuState, is_state<DfuState::Rebooting>>("is_rebooting", "Check if state is Rebooting"),
    getter<DfuState, is_state<DfuState::Completed>>("is_completed", "Check if state is Completed"),
    getter<DfuState, is_state<DfuState::Failed>>("is_failed", "Check if state is Failed"),
    getter<DfuState, is_state<DfuState::Aborted>>("is_aborted", "Check if state is Aborted"),
    {},
};

PyObject* state_repr(PyObject* self) { return text(dfu::to_string(value_of<DfuState>(self))); }

PyTypeObject* make_state_type() {
    return build_type("vorna_sdk.DfuState", sizeof(ValueObject<DfuState>), kNoConstructor,
                      {
                          {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_value<DfuState>)},
                          {Py_tp_getset, g_state_getset},
                          {Py_tp_repr, reinterpret_cast<void*>(state_repr)},
                          {Py_tp_str, reinterpret_cast<void*>(state_repr)},
                          {Py_tp_doc, const_cast<char*>("Python wrapper for DfuState")},
                      });
}

// ---- DfuStats ----------------------------------------------------------------------------

PyGetSetDef g_stats_getset[] = {
    getter<DfuStats, [](const DfuStats& s) { return to_py(s.file_size); }>("file_size", "Get total file size"),
    getter<DfuStats, [](const DfuStats& s) { return to_py(s.uploaded_bytes); }>("uploaded_bytes",
                                                                               "Get uploaded bytes"),
    getter<DfuStats, [](const DfuStats& s) { return to_py(s.chunks_sent); }>("chunks_sent", "Get chunks sent"),
    getter<DfuStats, [](const DfuStats& s) { return to_py(s.total_chunks); }>("total_chunks", "Get total chunks"),
    getter<DfuStats, [](const DfuStats& s) { return to_py(s.md5_hash); }>("md5_hash", "Get MD5 hash"),
    getter<DfuStats, [](const DfuStats& s) { return to_py(s.sha256_hash); }>("sha256_hash", "Get SHA256 hash"),
    {},
};

template <double (DfuStats::*Derived)() const>
PyObject* stats_method(PyObject* self, PyObject*) {
    return to_py((value_of<DfuStats>(self).*Derived)());
}

PyMethodDef g_stats_methods[] = {
    {"percentage", stats_method<&DfuStats::percentage>, METH_NOARGS,
     "percentage($self)\n--\n\nGet upload percentage"},
    {"elapsed_secs", stats_method<&DfuStats::elapsed_secs>, METH_NOARGS,
     "elapsed_secs($self)\n--\n\nGet elapsed time in seconds"},
    {"speed_bps", stats_method<&DfuStats::speed_bps>, METH_NOARGS,
     "speed_bps($self)\n--\n\nGet upload speed (bytes per second)"},
    {"eta_secs", stats_method<&DfuStats::eta_secs>, METH_NOARGS,
     "eta_secs($self)\n--\n\nGet estimated time remaining (seconds)"},
    {},
};

std::string stats_text(const DfuStats& s) {
    return fmt::format("DfuStats(file_size={}, uploaded_bytes={}, chunks_sent={}/{}, percentage={:.1f}%)", s.file_size,
                       s.uploaded_bytes, s.chunks_sent, s.total_chunks, s.percentage());
}

PyObject* stats_repr(PyObject* self) { return text(stats_text(value_of<DfuStats>(self))); }

PyTypeObject* make_stats_type() {
    return build_type("vorna_sdk.DfuStats", sizeof(ValueObject<DfuStats>), kNoConstructor,
                      {
                          {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_value<DfuStats>)},
                          {Py_tp_getset, g_stats_getset},
                          {Py_tp_methods, g_stats_methods},
                          {Py_tp_repr, reinterpret_cast<void*>(stats_repr)},
                          {Py_tp_doc, const_cast<char*>("Python wrapper for DfuStats")},
                      });
}

// ---- DfuProgress -------------------------------------------------------------------------

PyGetSetDef g_progress_getset[] = {
    getter<DfuProgress, [](const DfuProgress& p) { return wrap_value(g_state, p.state); }>("state",
                                                                                         "Get current state"),
    getter<DfuProgress, [](const DfuProgress& p) { return wrap_value(g_stats, p.stats); }>("stats", "Get statistics"),
    getter<DfuProgress, [](const DfuProgress& p) { return to_py(p.message); }>("message", "Get progress message"),
    {},
};

PyObject* progress_repr(PyObject* self) {
    const auto& p = value_of<DfuProgress>(self);
    return text(fmt::format("DfuProgress(state={}, stats={}, message='{}')", dfu::to_string(p.state),
                            stats_text(p.stats), p.message));
}

PyTypeObject* make_progress_type() {
    return build_type("vorna_sdk.DfuProgress", sizeof(ValueObject<DfuProgress>), kNoConstructor,
                      {
                          {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_value<DfuProgress>)},
                          {Py_tp_getset, g_progress_getset},
                          {Py_tp_repr, reinterpret_cast<void*>(progress_repr)},
                          {Py_tp_doc, const_cast<char*>("Python wrapper for DfuProgress")},
                      });
}

// ---- progress callback bridge -----------------------------------------------------------

// The caller's callable behind a native progress callback. Reports arrive on
// a runtime worker; each call takes the interpreter lock for its duration.
class ProgressBridge {
public:
    explicit ProgressBridge(Ref callable) : callable_(std::move(callable)) {}
    // The last owner is usually the worker that ran the update.
    ~ProgressBridge() {
        Gil gil;
        if (gil)
            callable_.reset();
        else
            callable_.release();  // the interpreter is gone: leave the object to it
    }
    ProgressBridge(const ProgressBridge&) = delete;
    ProgressBridge& operator=(const ProgressBridge&) = delete;

    void operator()(const DfuProgress& progress) const {
        Gil gil;
        if (!gil) return;
        Ref arg = Ref::steal(wrap_value(g_progress, progress));
        Ref result;
        if (arg) result = Ref::steal(PyObject_CallOneArg(callable_.get(), arg.get()));
        if (!result) LOG_ERROR(kTarget, "Progress callback error: {}", take_exception_text());
    }

private:
    Ref callable_;
};

// ---- DfuManager --------------------------------------------------------------------------

PyObject* manager_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const Signature sig{"DfuManager", {"device_id", "config"}};
    std::string device_id;
    Ref config;
    if (!parse_tuple_args(sig, SIZE_MAX, args, kwargs, device_id, config)) return nullptr;
    if (!PyObject_TypeCheck(config.get(), g_config)) {
        raise_argument_error("config", not_an_instance(config.get(), "DfuConfig"));
        return nullptr;
    }
    // DfuConfig refused invalid values already, so the manager accepts these.
    return wrap_value(type, std::make_shared<dfu::DfuManager>(std::move(device_id), value_of<DfuConfig>(config.get())));
}

asio::awaitable<Converter> deliver_outcome(asio::awaitable<Result<Unit, dfu::DfuError>> update) {
    auto outcome = co_await std::move(update);
    if (outcome) co_return none_result();
    co_return [message = "DFU failed: " + outcome.error().to_string()]() -> PyObject* {
        PyErr_SetString(PyExc_RuntimeError, message.c_str());
        return nullptr;
    };
}

PyObject* manager_start_dfu(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"start_dfu", {"firmware_path", "progress_callback"}};
    std::string path;
    Ref callback;
    if (!parse_args(sig, args, nargs, kwnames, path, callback)) return nullptr;
    dfu::ProgressCallback progress;
    if (callback.get() != Py_None) {
        auto bridge = std::make_shared<ProgressBridge>(std::move(callback));
        progress = [bridge](const DfuProgress& p) { (*bridge)(p); };
    }
    const ManagerHandle& manager = value_of<ManagerHandle>(self);
    return make_awaitable(deliver_outcome(manager->start_dfu(std::move(path), std::move(progress))));
}

PyObject* manager_abort_dfu(PyObject* self, PyObject*) {
    value_of<ManagerHandle>(self)->abort_dfu();
    Py_RETURN_NONE;
}

PyMethodDef g_manager_methods[] = {
    {"start_dfu", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(manager_start_dfu)),
     METH_FASTCALL | METH_KEYWORDS,
     "start_dfu($self, firmware_path, progress_callback)\n--\n\n"
     "Start DFU process\n\n"
     "Args:\n"
     "    firmware_path: Path to firmware file\n"
     "    progress_callback: Optional callback function for progress updates\n\n"
     "Returns:\n"
     "    None on success\n\n"
     "Raises:\n"
     "    Exception: If DFU fails or is aborted"},
    {"abort_dfu", manager_abort_dfu, METH_NOARGS, "abort_dfu($self)\n--\n\nAbort ongoing DFU process"},
    {},
};

PyTypeObject* make_manager_type() {
    return build_type("vorna_sdk.DfuManager", sizeof(ValueObject<ManagerHandle>), Py_TPFLAGS_DEFAULT,
                      {
                          {Py_tp_new, reinterpret_cast<void*>(manager_new)},
                          {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_value<ManagerHandle>)},
                          {Py_tp_methods, g_manager_methods},
                          {Py_tp_doc, const_cast<char*>("DfuManager(device_id, config)\n--\n\n"
                                                        "Python wrapper for DfuManager")},
                      });
}

bool add_type(ModuleBuilder& module, const char* name, PyTypeObject*& slot, PyTypeObject* type) {
    slot = type;
    if (type == nullptr) return false;
    Py_INCREF(type);  // kept for the life of the process
    return module.add(name, reinterpret_cast<PyObject*>(type));
}

}  // namespace

bool add_dfu_classes(ModuleBuilder& module) {
    return add_type(module, "DfuConfig", g_config, make_config_type()) &&
           add_type(module, "DfuState", g_state, make_state_type()) &&
           add_type(module, "DfuStats", g_stats, make_stats_type()) &&
           add_type(module, "DfuProgress", g_progress, make_progress_type()) &&
           add_type(module, "DfuManager", g_manager, make_manager_type());
}

}  // namespace vorna::py

// The firmware-update classes: DfuConfig, DfuState, DfuStats, DfuProgress and
// DfuManager, whose start_dfu passes progress reports to a Python callable.
#include "dfu/manager.hpp"
#include "python/bind/args.hpp"
#include "python/bind/awaitable.hpp"
#include "python/bind/callback.hpp"
#include "python/bind/convert.hpp"
#include "python/bind/fastcall.hpp"
#include "python/bind/value_type.hpp"
#include "python/module_state.hpp"
#include "python/registry.hpp"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

namespace vorna::py {
namespace {

// Log target under which PyCallback reports exceptions raised by the progress callable.
constexpr std::string_view kTarget = "vorna_sdk::python::dfu";

using dfu::DfuConfig;
using dfu::DfuProgress;
using dfu::DfuState;
using dfu::DfuStats;
using ManagerHandle = std::shared_ptr<dfu::DfuManager>;

// ---- DfuConfig -----------------------------------------------------------------------

PyObject* config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // Arguments are accepted positionally or by keyword, in this order.
    static const Signature sig{"DfuConfig", {"segment_size", "segment_delay_ms", "response_timeout_ms", "max_retries"}};
    // Fields start at DfuConfig's own defaults before parsing.
    DfuConfig config;
    // segment_size is parsed as uint64_t and stored back into the size_t field afterwards.
    uint64_t segment_size = config.segment_size;
    if (!parse_tuple_args(sig, 0, args, kwargs, segment_size, config.segment_delay_ms, config.response_timeout_ms,
                          config.max_retries))
        return nullptr;
    config.segment_size = static_cast<size_t>(segment_size);
    // A segment of 0 bytes would divide by zero; one beyond a frame would not fit it.
    if (auto error = dfu::config_error(config)) {
        // The ValueError carries the text returned by config_error, and no object is created.
        PyErr_SetString(PyExc_ValueError, error->c_str());
        return nullptr;
    }
    // Only a config that passed config_error gets wrapped in an instance of `type`.
    return wrap_value(type, config);
}

// The class exposes its fields through getters only. segment_size is widened to uint64_t to select
// a to_py overload.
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
    // value_of reads the DfuConfig held inside the wrapper object.
    const auto& c = value_of<DfuConfig>(self);
    return to_py(fmt::format("DfuConfig(segment_size={}, segment_delay_ms={}, response_timeout_ms={}, max_retries={})",
                             c.segment_size, c.segment_delay_ms, c.response_timeout_ms, c.max_retries));
}

// ---- DfuState --------------------------------------------------------------------------

template <DfuState S>
PyObject* is_state(const DfuState& s) {
    // One instantiation per state. Each flag in the table below compares against its own state, so
    // exactly one of them is true for a given value.
    return to_py(s == S);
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

// dfu::to_string gives the state's name; this function serves as both repr and str.
PyObject* state_repr(PyObject* self) { return to_py(dfu::to_string(value_of<DfuState>(self))); }

// ---- DfuStats ----------------------------------------------------------------------------

PyGetSetDef g_stats_getset[] = {
    getter<DfuStats, [](const DfuStats& s) { return to_py(s.file_size); }>("file_size", "Get total file size"),
    getter<DfuStats, [](const DfuStats& s) { return to_py(s.uploaded_bytes); }>("uploaded_bytes", "Get uploaded bytes"),
    getter<DfuStats, [](const DfuStats& s) { return to_py(s.chunks_sent); }>("chunks_sent", "Get chunks sent"),
    getter<DfuStats, [](const DfuStats& s) { return to_py(s.total_chunks); }>("total_chunks", "Get total chunks"),
    getter<DfuStats, [](const DfuStats& s) { return to_py(s.md5_hash); }>("md5_hash", "Get MD5 hash"),
    getter<DfuStats, [](const DfuStats& s) { return to_py(s.sha256_hash); }>("sha256_hash", "Get SHA256 hash"),
    {},
};

// A pointer-to-member template lets four derived values share one body. METH_NOARGS passes NULL as
// the second argument, which is ignored here.
template <double (DfuStats::*Derived)() const>
PyObject* stats_method(PyObject* self, PyObject*) {
    return to_py((value_of<DfuStats>(self).*Derived)());
}

PyMethodDef g_stats_methods[] = {
    {"percentage", stats_method<&DfuStats::percentage>, METH_NOARGS, "percentage($self)\n--\n\nGet upload percentage"},
    {"elapsed_secs", stats_method<&DfuStats::elapsed_secs>, METH_NOARGS,
     "elapsed_secs($self)\n--\n\nGet elapsed time in seconds"},
    {"speed_bps", stats_method<&DfuStats::speed_bps>, METH_NOARGS,
     "speed_bps($self)\n--\n\nGet upload speed (bytes per second)"},
    {"eta_secs", stats_method<&DfuStats::eta_secs>, METH_NOARGS,
     "eta_secs($self)\n--\n\nGet estimated time remaining (seconds)"},
    {},
};

// Shared by stats_repr and progress_repr, so a DfuProgress repr embeds the same text. The
// percentage has one decimal, for example 37.5%.
std::string stats_text(const DfuStats& s) {
    return fmt::format("DfuStats(file_size={}, uploaded_bytes={}, chunks_sent={}/{}, percentage={:.1f}%)", s.file_size,
                       s.uploaded_bytes, s.chunks_sent, s.total_chunks, s.percentage());
}

PyObject* stats_repr(PyObject* self) { return to_py(stats_text(value_of<DfuStats>(self))); }

// ---- DfuProgress -------------------------------------------------------------------------

PyGetSetDef g_progress_getset[] = {
    getter<DfuProgress, [](const DfuProgress& p) { return new_instance(&ModuleState::dfu_state, p.state); }>(
        "state", "Get current state"),
    getter<DfuProgress, [](const DfuProgress& p) { return new_instance(&ModuleState::dfu_stats, p.stats); }>(
        "stats", "Get statistics"),
    getter<DfuProgress, [](const DfuProgress& p) { return to_py(p.message); }>("message", "Get progress message"),
    {},
};

// The state is printed by name, the stats as DfuStats text, and the message inside single quotes.
PyObject* progress_repr(PyObject* self) {
    const auto& p = value_of<DfuProgress>(self);
    return to_py(fmt::format("DfuProgress(state={}, stats={}, message='{}')", dfu::to_string(p.state),
                             stats_text(p.stats), p.message));
}

// ---- DfuManager --------------------------------------------------------------------------

PyObject* manager_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // Both arguments are parsed before anything is checked. `config` is kept as a Ref so its type
    // can be checked against the module's class.
    static const Signature sig{"DfuManager", {"device_id", "config"}};
    std::string device_id;
    Ref config;
    if (!parse_tuple_args(sig, SIZE_MAX, args, kwargs, device_id, config)) return nullptr;
    // The module state is fetched from the type itself; nullptr from PyType_GetModuleState leaves
    // its error set.
    const auto* state = static_cast<ModuleState*>(PyType_GetModuleState(type));
    if (state == nullptr) return nullptr;
    // PyObject_TypeCheck also accepts subclasses of the module's DfuConfig. Anything else raises
    // the not_an_instance error against "config".
    if (!PyObject_TypeCheck(config.get(), state->dfu_config)) {
        raise_argument_error("config", not_an_instance(config.get(), "DfuConfig"));
        return nullptr;
    }
    // DfuConfig refused invalid values already, so the manager accepts these.
    return wrap_value(type, std::make_shared<dfu::DfuManager>(std::move(device_id), value_of<DfuConfig>(config.get())));
}

// Turns the update's result into a converter: success resolves the awaitable to None. A failure
// raises RuntimeError when the converter runs, using a message built and owned by the lambda
// beforehand.
asio::awaitable<Converter> deliver_outcome(asio::awaitable<Result<Unit, dfu::DfuError>> update) {
    auto outcome = co_await std::move(update);
    if (outcome) co_return none_result();
    co_return [message = "DFU failed: " + outcome.error().to_string()]() -> PyObject* {
        PyErr_SetString(PyExc_RuntimeError, message.c_str());
        return nullptr;
    };
}

// progress_callback is required as an argument, but None is allowed and leaves `progress` empty,
// so no reports are passed to Python.
VORNA_FASTCALL(start_dfu) {
    static const Signature sig{"start_dfu", {"firmware_path", "progress_callback"}};
    std::string path;
    Ref callback;
    if (!parse_args(sig, args, nargs, kwnames, path, callback)) return nullptr;
    dfu::ProgressCallback progress;
    if (callback.get() != Py_None) {
        // Reports arrive on the runtime worker that runs the update.
        auto cb = std::make_shared<PyCallback>(std::move(callback), "Progress callback error", kTarget);
        progress = [cb](const DfuProgress& p) {
            // The "N" format hands the new DfuProgress instance's reference to the one-element
            // tuple without adding another.
            cb->call([&] { return Py_BuildValue("(N)", new_instance(&ModuleState::dfu_progress, p)); });
        };
    }
    // The manager is the shared_ptr held inside this DfuManager object.
    const ManagerHandle& manager = value_of<ManagerHandle>(self);
    // Python receives an awaitable that resolves through deliver_outcome.
    return make_awaitable(deliver_outcome(manager->start_dfu(std::move(path), std::move(progress))));
}

PyObject* abort_dfu(PyObject* self, PyObject*) {
    // Returns None right after asking the manager to abort; the outcome of the running update
    // still arrives through start_dfu's awaitable.
    value_of<ManagerHandle>(self)->abort_dfu();
    Py_RETURN_NONE;
}

// The empty entry ends the table.
PyMethodDef g_manager_methods[] = {
    VORNA_METHOD(start_dfu,
                 "start_dfu($self, firmware_path, progress_callback)\n--\n\n"
                 "Start DFU process\n\n"
                 "Args:\n"
                 "    firmware_path: Path to firmware file\n"
                 "    progress_callback: Optional callback function for progress updates\n\n"
                 "Returns:\n"
                 "    None on success\n\n"
                 "Raises:\n"
                 "    Exception: If DFU fails or is aborted"),
    {"abort_dfu", abort_dfu, METH_NOARGS, "abort_dfu($self)\n--\n\nAbort ongoing DFU process"},
    {},
};

}  // namespace

// The `&&` chain registers the five classes in order and stops at the first failure. Each class is
// handed its ModuleState slot, which new_instance and manager_new later read.
bool add_dfu_classes(ModuleBuilder& module) {
    PyObject* m = module.module();
    ModuleState& state = state_of(m);
    return module.add_type("DfuConfig", state.dfu_config,
                           make_value_type<DfuConfig>(
                               m, {.name = "vorna_sdk.DfuConfig",
                                   .doc = "DfuConfig(segment_size=512, segment_delay_ms=50, response_timeout_ms=5000, "
                                          "max_retries=3)\n--\n\nPython wrapper for DfuConfig",
                                   .getset = g_config_getset,
                                   .repr = config_repr,
                                   .construct = config_new})) &&
           module.add_type("DfuState", state.dfu_state,
                           make_value_type<DfuState>(m, {.name = "vorna_sdk.DfuState",
                                                         .doc = "Python wrapper for DfuState",
                                                         .getset = g_state_getset,
                                                         .repr = state_repr,
                                                         .str = state_repr})) &&
           module.add_type("DfuStats", state.dfu_stats,
                           make_value_type<DfuStats>(m, {.name = "vorna_sdk.DfuStats",
                                                         .doc = "Python wrapper for DfuStats",
                                                         .getset = g_stats_getset,
                                                         .methods = g_stats_methods,
                                                         .repr = stats_repr})) &&
           module.add_type("DfuProgress", state.dfu_progress,
                           make_value_type<DfuProgress>(m, {.name = "vorna_sdk.DfuProgress",
                                                            .doc = "Python wrapper for DfuProgress",
                                                            .getset = g_progress_getset,
                                                            .repr = progress_repr})) &&
           module.add_type("DfuManager", state.dfu_manager,
                           make_value_type<ManagerHandle>(
                               m, {.name = "vorna_sdk.DfuManager",
                                   .doc = "DfuManager(device_id, config)\n--\n\nPython wrapper for DfuManager",
                                   .methods = g_manager_methods,
                                   .construct = manager_new}));
}

}  // namespace vorna::py

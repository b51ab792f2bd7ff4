// The device module functions: names, the setup workflow, the 28 commands and
// the loss statistics.
#include "model/device.hpp"
#include "core/setup_device.hpp"
#include "model/commands.hpp"
#include "python/bind/args.hpp"
#include "python/bind/awaitable.hpp"
#include "python/bind/convert.hpp"
#include "python/bind/fastcall.hpp"
#include "python/bind/gil.hpp"
#include "python/record_types.hpp"
#include "python/registry.hpp"

#include <optional>
#include <type_traits>

namespace vorna::py {
namespace {

namespace cmd = model::commands;
using proto::VornaReq;
using proto::VornaResp;
using Answer = std::optional<VornaResp>;

// Builds the Python result from the answer (or its absence) with the interpreter lock held.
using Extract = PyObject* (*)(const Answer&);

// Returns a Python awaitable that resolves, once the device answers, to whatever `extract` makes
// of that answer. The answer sits in a shared_ptr so each copy of the returned converter shares
// one response rather than holding its own.
PyObject* send_command(std::string device_id, VornaReq request, Extract extract) {
    // The values come in as coroutine parameters, not lambda captures, because parameters are
    // moved into the coroutine frame. Captures would live in the lambda temporary, which is
    // destroyed at the end of this full expression while the coroutine is still suspended.
    return make_awaitable([](std::string id, VornaReq req, Extract ex) -> asio::awaitable<Converter> {
        // An empty Answer means no response arrived for the request; `extract` has to handle that
        // case itself.
        auto answer = std::make_shared<Answer>(co_await model::run_command(std::move(id), std::move(req)));
        // The extractor runs later, when the converter is invoked, so no Python object is built on
        // the thread that received the response.
        co_return [answer, ex] { return ex(*answer); };
    }(std::move(device_id), std::move(request), extract));
}

// True for any response at all, whatever it holds; False only when no answer came back.
PyObject* acknowledged(const Answer& a) { return to_py(a.has_value()); }

// A record result: None without an answer or without the part.
template <bool (VornaResp::*Has)() const, PyObject* (*Make)(const VornaResp&)>
PyObject* record(const Answer& a) {
    // Has selects which part of the response must be present. For example, get_device_info gets
    // None when the response carries runtime_info but not device_info, and also when there is no
    // response.
    if (!a || !((*a).*Has)()) Py_RETURN_NONE;
    return Make(*a);
}

PyObject* device_info(const VornaResp& r) {
    // The dict always has exactly one key.
    return make_dict({{"serial_number", to_py(r.device_info().serial_number())}});
}
PyObject* runtime_info(const VornaResp& r) {
    // Brace initialisation forbids narrowing, so both fields must fit uint64_t losslessly; it also
    // picks the uint64_t overload of to_py.
    return make_dict({{"boot_time", to_py(uint64_t{r.runtime_info().boot_time()})},
                      {"uptime_ms", to_py(uint64_t{r.runtime_info().uptime_ms()})}});
}
// Only the sub-configs present in the response get a key: an absent one is left out rather than
// set to None, so a response with none of them yields an empty dict.
PyObject* sensor_config(const VornaResp& r) {
    const auto& c = r.sensor_config();
    // On any failure below, `dict` is released by its Ref and nullptr is returned with the Python
    // error already set.
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    // `put` takes ownership of `value`, so the reference is dropped whether or not insertion
    // succeeds; a nullptr from make_dict counts as failure. PyDict_SetItemString adds its own
    // reference to the stored value.
    auto put = [&](const char* key, PyObject* value) {
        Ref v = Ref::steal(value);
        return v && PyDict_SetItemString(dict.get(), key, v.get()) == 0;
    };
    if (c.has_eeg_config() &&
        !put("eeg_config", make_dict({{"eeg_subscription", to_py(c.eeg_config().eeg_subscription())},
                                      {"filter", to_py(c.eeg_config().filter())}})))
        return nullptr;
    if (c.has_imu_config() &&
        !put("imu_config", make_dict({{"acc_subscription", to_py(c.imu_config().acc_subscription())},
                                      {"gyro_subscription", to_py(c.imu_config().gyro_subscription())},
                                      {"sample_rate", to_py(static_cast<int32_t>(c.imu_config().sample_rate()))}})))
        return nullptr;
    if (c.has_ppg_config() &&
        !put("ppg_config", make_dict({{"ppg_mode", to_py(c.ppg_config().ppg_mode())},
                                      {"ppg_rate", to_py(static_cast<int32_t>(c.ppg_config().ppg_rate()))}})))
        return nullptr;
    // The caller receives the dict's only reference.
    return dict.release();
}
PyObject* software_version(const VornaResp& r) {
    // `version` reaches Python as bytes, not str.
    return make_dict({{"version", to_py_bytes(r.software_version().version())}});
}
PyObject* product_id(const VornaResp& r) { return to_py(r.product_id().product_id()); }
// color_id is bytes as well.
PyObject* color_id(const VornaResp& r) { return to_py_bytes(r.color_id().color_id()); }
PyObject* headset_status(const VornaResp& r) {
    const auto& s = r.headset_status();
    // Each status field is converted with its own type's to_py overload; there is no renaming
    // beyond the keys.
    return make_dict({{"battery", to_py(s.battery())},
                      {"anc_mode", to_py(s.anc_mode())},
                      {"anc_level", to_py(s.anc_level())},
                      {"eq_mode", to_py(s.eq_mode())},
                      {"game_mode", to_py(s.game_mode())},
                      {"hires_audio", to_py(s.hires_audio())},
                      {"prompt_language", to_py(s.prompt_language())}});
}
PyObject* connected_device(const VornaResp& r) {
    const auto& c = r.connected_device();
    // mac_address goes out as bytes, and the other three fields as their converted values.
    return make_dict({{"total_count", to_py(c.total_count())},
                      {"index", to_py(c.index())},
                      {"device_name", to_py(c.device_name())},
                      {"mac_address", to_py_bytes(c.mac_address())}});
}
PyObject* event_dict(const ::proto::vorna::DeviceEvent& e) {
    // `type` is the numeric value of the event type, not an enum object.
    return make_dict({{"timestamp", to_py(e.timestamp())}, {"type", to_py(static_cast<int32_t>(e.type()))}});
}
PyObject* last_event(const VornaResp& r) { return event_dict(r.device_event()); }
// This extractor takes the whole Answer because any response yields a list: it is empty when the
// response holds no events, and None appears only when there is no response.
PyObject* event_history(const Answer& a) {
    if (!a) Py_RETURN_NONE;
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& e : a->event_history()) {
        Ref item = Ref::steal(event_dict(e));
        // If building or appending any item fails, the partly filled list is dropped by its Ref
        // and nullptr is returned.
        if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
}

// ---- argument parsing + dispatch -------------------------------------------------

// Parses (device_id, Outs...), builds the request from the outputs and sends it.
template <class... Outs, class Build>
PyObject* command(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Extract extract,
                  Build build) {
    // Outs must list the parameter types in the same order as the names after "device_id" in
    // `sig`. For set_imu_config those names are acc_enabled, gyro_enabled and sample_rate, matched
    // to bool, bool and std::optional<int32_t>.
    std::string device_id;
    // Each output starts value-initialised before parse_args fills it.
    std::tuple<Outs...> outs{};
    const bool ok =
        std::apply([&](auto&... o) { return parse_args(sig, args, nargs, kwnames, device_id, o...); }, outs);
    if (!ok) return nullptr;
    // `build` receives the parsed outputs as separate arguments and returns either a request or a
    // cmd::Checked holding one.
    auto request = std::apply(build, std::move(outs));
    // The branch is chosen at compile time from the builder's return type, so builders that cannot
    // reject input need no Checked wrapper.
    if constexpr (std::is_same_v<decltype(request), cmd::Checked>) {
        // A value the request cannot carry: ValueError, and nothing is sent.
        if (!request) {
            // The ValueError names the offending argument, using the builder's own message.
            raise_argument_error(request.error().argument.c_str(), {PyExc_ValueError, request.error().message});
            return nullptr;
        }
        return send_command(std::move(device_id), std::move(request).value(), extract);
    } else {
        return send_command(std::move(device_id), std::move(request), extract);
    }
}

// `##__VA_ARGS__` drops the trailing comma when no extra names are given, so VORNA_SIG(sync_time)
// yields {"device_id"}. The function-local static Signature is built once, on the first call.
#define VORNA_SIG(name, ...)                  \
    static const Signature sig {              \
        #name, { "device_id", ##__VA_ARGS__ } \
    }

// Unlike the commands below, this awaits the whole setup workflow and resolves to None instead of
// extracting data from a response.
VORNA_FASTCALL(setup_device) {
    static const Signature sig{"setup_device", {"device_id"}};
    std::string id;
    if (!parse_args(sig, args, nargs, kwnames, id)) return nullptr;
    return make_awaitable([](std::string id) -> asio::awaitable<Converter> {
        co_await core::setup_device(std::move(id));
        co_return none_result();
    }(std::move(id)));
}

VORNA_FASTCALL(sync_time) {
    VORNA_SIG(sync_time);
    // An empty Outs pack means only device_id is parsed, and the builder is called with no
    // arguments.
    return command<>(sig, args, nargs, kwnames, acknowledged, cmd::sync_time);
}
VORNA_FASTCALL(get_device_info) {
    VORNA_SIG(get_device_info);
    // Each `record<Has, Make>` instantiation is a separate extractor that matches one response
    // part with its dict builder.
    return command<>(sig, args, nargs, kwnames, record<&VornaResp::has_device_info, device_info>, cmd::get_device_info);
}
VORNA_FASTCALL(set_eeg_config) {
    VORNA_SIG(set_eeg_config, "enabled", "eeg_filter");
    // eeg_filter may be omitted or None, while enabled must be given.
    return command<bool, std::optional<uint32_t>>(sig, args, nargs, kwnames, acknowledged, cmd::set_eeg_config);
}
VORNA_FASTCALL(set_imu_config) {
    VORNA_SIG(set_imu_config, "acc_enabled", "gyro_enabled", "sample_rate");
    return command<bool, bool, std::optional<int32_t>>(sig, args, nargs, kwnames, acknowledged, cmd::set_imu_config);
}
VORNA_FASTCALL(set_ppg_config) {
    VORNA_SIG(set_ppg_config, "mode", "report_rate");
    return command<uint32_t, std::optional<int32_t>>(sig, args, nargs, kwnames, acknowledged, cmd::set_ppg_config);
}
VORNA_FASTCALL(get_runtime_info) {
    VORNA_SIG(get_runtime_info);
    return command<>(sig, args, nargs, kwnames, record<&VornaResp::has_runtime_info, runtime_info>,
                     cmd::get_runtime_info);
}
VORNA_FASTCALL(get_sensor_config) {
    VORNA_SIG(get_sensor_config);
    return command<>(sig, args, nargs, kwnames, record<&VornaResp::has_sensor_config, sensor_config>,
                     cmd::get_sensor_config);
}
VORNA_FASTCALL(get_software_version) {
    VORNA_SIG(get_software_version);
    return command<>(sig, args, nargs, kwnames, record<&VornaResp::has_software_version, software_version>,
                     cmd::get_software_version);
}
VORNA_FASTCALL(get_product_id) {
    VORNA_SIG(get_product_id);
    return command<>(sig, args, nargs, kwnames, record<&VornaResp::has_product_id, product_id>, cmd::get_product_id);
}
VORNA_FASTCALL(get_color_id) {
    VORNA_SIG(get_color_id);
    return command<>(sig, args, nargs, kwnames, record<&VornaResp::has_color_id, color_id>, cmd::get_color_id);
}
VORNA_FASTCALL(get_headset_status) {
    VORNA_SIG(get_headset_status);
    return command<>(sig, args, nargs, kwnames, record<&VornaResp::has_headset_status, headset_status>,
                     cmd::get_headset_status);
}
VORNA_FASTCALL(set_eq_setting) {
    VORNA_SIG(set_eq_setting, "mode");
    return command<uint32_t>(sig, args, nargs, kwnames, acknowledged, cmd::set_eq_setting);
}
VORNA_FASTCALL(set_key_setting) {
    VORNA_SIG(set_key_setting, "left_ear", "right_ear");
    using Ear = std::optional<model::KeyConfig>;
    // Both ears use the same optional KeyConfig type.
    return command<Ear, Ear>(sig, args, nargs, kwnames, acknowledged, cmd::set_key_setting);
}
VORNA_FASTCALL(set_prompt_language) {
    VORNA_SIG(set_prompt_language, "language");
    return command<uint32_t>(sig, args, nargs, kwnames, acknowledged, cmd::set_prompt_language);
}
VORNA_FASTCALL(get_connected_devices) {
    VORNA_SIG(get_connected_devices);
    return command<>(sig, args, nargs, kwnames, record<&VornaResp::has_connected_device, connected_device>,
                     cmd::get_connected_devices);
}
VORNA_FASTCALL(factory_reset) {
    VORNA_SIG(factory_reset);
    return command<>(sig, args, nargs, kwnames, acknowledged, cmd::factory_reset);
}
VORNA_FASTCALL(set_spatial_audio) {
    VORNA_SIG(set_spatial_audio, "enabled");
    return command<bool>(sig, args, nargs, kwnames, acknowledged, cmd::set_spatial_audio);
}
VORNA_FASTCALL(set_wear_detection) {
    VORNA_SIG(set_wear_detection, "mode");
    return command<int32_t>(sig, args, nargs, kwnames, acknowledged, cmd::set_wear_detection);
}
VORNA_FASTCALL(set_volume_up_long_press) {
    VORNA_SIG(set_volume_up_long_press, "action");
    return command<int32_t>(sig, args, nargs, kwnames, acknowledged, cmd::set_volume_up_long_press);
}
VORNA_FASTCALL(set_volume_down_long_press) {
    VORNA_SIG(set_volume_down_long_press, "action");
    return command<int32_t>(sig, args, nargs, kwnames, acknowledged, cmd::set_volume_down_long_press);
}
VORNA_FASTCALL(set_anc_setting) {
    VORNA_SIG(set_anc_setting, "mode", "level");
    return command<int32_t, std::optional<int32_t>>(sig, args, nargs, kwnames, acknowledged, cmd::set_anc_setting);
}
VORNA_FASTCALL(set_dual_connect) {
    VORNA_SIG(set_dual_connect, "enabled");
    return command<bool>(sig, args, nargs, kwnames, acknowledged, cmd::set_dual_connect);
}
VORNA_FASTCALL(set_game_mode) {
    VORNA_SIG(set_game_mode, "enabled");
    return command<bool>(sig, args, nargs, kwnames, acknowledged, cmd::set_game_mode);
}
VORNA_FASTCALL(set_hires_audio) {
    VORNA_SIG(set_hires_audio, "enabled");
    return command<bool>(sig, args, nargs, kwnames, acknowledged, cmd::set_hires_audio);
}
VORNA_FASTCALL(find_headset) {
    VORNA_SIG(find_headset, "left_ring", "right_ring");
    return command<bool, bool>(sig, args, nargs, kwnames, acknowledged, cmd::find_headset);
}
VORNA_FASTCALL(get_last_event) {
    VORNA_SIG(get_last_event);
    return command<>(sig, args, nargs, kwnames, record<&VornaResp::has_device_event, last_event>, cmd::get_last_event);
}
VORNA_FASTCALL(get_event_history) {
    VORNA_SIG(get_event_history);
    // event_history is passed directly, not through `record`, because it returns a list even when
    // the response has no events.
    return command<>(sig, args, nargs, kwnames, event_history, cmd::get_event_history);
}
VORNA_FASTCALL(set_debug_enabled) {
    VORNA_SIG(set_debug_enabled, "enabled");
    return command<bool>(sig, args, nargs, kwnames, acknowledged, cmd::set_debug_enabled);
}

// ---- synchronous device functions --------------------------------------------------

VORNA_FASTCALL(get_device_short_name) {
    // The synchronous functions below release the interpreter lock around each model call, so
    // other Python threads can run while it blocks. Only C++ copies of the arguments are touched
    // while the lock is free.
    static const Signature sig{"get_device_short_name", {"device_id"}};
    std::string id;
    if (!parse_args(sig, args, nargs, kwnames, id)) return nullptr;
    std::string name;
    {
        // The inner block ends the AllowThreads, which retakes the lock before to_py creates any
        // Python object.
        AllowThreads unlocked;
        name = model::get_device_short_name(id);
    }
    return to_py(name);
}

VORNA_FASTCALL(set_device_name) {
    static const Signature sig{"set_device_name", {"device_id", "name"}};
    std::string id, name;
    if (!parse_args(sig, args, nargs, kwnames, id, name)) return nullptr;
    {
        AllowThreads unlocked;
        // The result of the model call is not inspected; Python always gets None.
        model::set_device_name(id, name);
    }
    Py_RETURN_NONE;
}

VORNA_FASTCALL(get_device_name) {
    static const Signature sig{"get_device_name", {"device_id"}};
    std::string id;
    if (!parse_args(sig, args, nargs, kwnames, id)) return nullptr;
    std::optional<std::string> name;
    {
        AllowThreads unlocked;
        name = model::get_device_name(id);
    }
    // None when the model reports no name for the device.
    if (!name) Py_RETURN_NONE;
    return to_py(*name);
}

VORNA_FASTCALL(get_eeg_loss_stats) {
    static const Signature sig{"get_eeg_loss_stats", {"device_id"}};
    std::string id;
    if (!parse_args(sig, args, nargs, kwnames, id)) return nullptr;
    model::EegLossStatsSnapshot stats;
    {
        AllowThreads unlocked;
        // The snapshot is copied out while the lock is released and converted only after the lock
        // is held again.
        stats = model::get_eeg_loss_stats(id);
    }
    // The three snapshot fields map one-to-one onto the dict keys.
    return make_dict({{"total_received", to_py(stats.total_received)},
                      {"total_lost", to_py(stats.total_lost)},
                      {"loss_rate", to_py(stats.loss_rate)}});
}

VORNA_FASTCALL(reset_eeg_loss_stats) {
    static const Signature sig{"reset_eeg_loss_stats", {"device_id"}};
    std::string id;
    if (!parse_args(sig, args, nargs, kwnames, id)) return nullptr;
    {
        AllowThreads unlocked;
        // Python gets None whatever the model call does.
        model::reset_eeg_loss_stats(id);
    }
    Py_RETURN_NONE;
}

#undef VORNA_SIG

}  // namespace

// Each docstring starts with "signature\n--\n\n", the form CPython turns into `__text_signature__`
// for inspect. The empty entry at the end is the sentinel that ends the table.
PyMethodDef device_functions[] = {
    VORNA_METHOD(get_device_short_name,
                 "get_device_short_name(device_id)\n--\n\nGet device short name (e.g., \"3A5F8\" from \"KV7R-3A5F8\")"),
    VORNA_METHOD(set_device_name, "set_device_name(device_id, name)\n--\n\nSet device name"),
    VORNA_METHOD(get_device_name, "get_device_name(device_id)\n--\n\nGet device name"),
    VORNA_METHOD(setup_device, "setup_device(device_id)\n--\n\nFull device setup workflow"),
    VORNA_METHOD(sync_time, "sync_time(device_id)\n--\n\nSynchronize time with device"),
    VORNA_METHOD(get_device_info, "get_device_info(device_id)\n--\n\nGet device information"),
    VORNA_METHOD(set_eeg_config, "set_eeg_config(device_id, enabled, eeg_filter)\n--\n\nSet EEG configuration"),
    VORNA_METHOD(set_imu_config,
                 "set_imu_config(device_id, acc_enabled, gyro_enabled, sample_rate)\n--\n\nSet IMU configuration"),
    VORNA_METHOD(set_ppg_config, "set_ppg_config(device_id, mode, report_rate)\n--\n\nSet PPG configuration"),
    VORNA_METHOD(get_runtime_info, "get_runtime_info(device_id)\n--\n\nGet runtime information"),
    VORNA_METHOD(get_sensor_config, "get_sensor_config(device_id)\n--\n\nGet sensor configuration"),
    VORNA_METHOD(get_software_version, "get_software_version(device_id)\n--\n\nGet software version"),
    VORNA_METHOD(get_product_id, "get_product_id(device_id)\n--\n\nGet product ID"),
    VORNA_METHOD(get_color_id, "get_color_id(device_id)\n--\n\nGet color ID"),
    VORNA_METHOD(get_headset_status, "get_headset_status(device_id)\n--\n\nGet Headset status"),
    VORNA_METHOD(set_eq_setting, "set_eq_setting(device_id, mode)\n--\n\nSet EQ mode"),
    VORNA_METHOD(set_key_setting,
                 "set_key_setting(device_id, left_ear, right_ear)\n--\n\nSet key settings (touch controls)\n\n"
                 "The request holds one KeyConfig, left_ear's (None sends none); a right_ear that differs from "
                 "left_ear is not sent, and a warning is logged."),
    VORNA_METHOD(set_prompt_language, "set_prompt_language(device_id, language)\n--\n\nSet prompt language"),
    VORNA_METHOD(get_connected_devices, "get_connected_devices(device_id)\n--\n\nGet connected devices"),
    VORNA_METHOD(factory_reset, "factory_reset(device_id)\n--\n\nFactory reset"),
    VORNA_METHOD(set_spatial_audio, "set_spatial_audio(device_id, enabled)\n--\n\nSet spatial audio"),
    VORNA_METHOD(set_wear_detection, "set_wear_detection(device_id, mode)\n--\n\nSet wear detection mode"),
    VORNA_METHOD(set_volume_up_long_press,
                 "set_volume_up_long_press(device_id, action)\n--\n\nSet volume up long press action"),
    VORNA_METHOD(set_volume_down_long_press,
                 "set_volume_down_long_press(device_id, action)\n--\n\nSet volume down long press action"),
    VORNA_METHOD(set_anc_setting, "set_anc_setting(device_id, mode, level)\n--\n\nSet ANC mode"),
    VORNA_METHOD(set_dual_connect,
                 "set_dual_connect(device_id, enabled)\n--\n\nSet dual connect\n\n"
                 "The request has no field for enabled: True and False send the same request (its message id only), "
                 "and a warning is logged."),
    VORNA_METHOD(set_game_mode, "set_game_mode(device_id, enabled)\n--\n\nSet game mode"),
    VORNA_METHOD(set_hires_audio, "set_hires_audio(device_id, enabled)\n--\n\nSet hi-res audio"),
    VORNA_METHOD(find_headset,
                 "find_headset(device_id, left_ring, right_ring)\n--\n\nFind Headset (ring left/right)\n\n"
                 "The request has one ring flag, which carries left_ring; a right_ring that differs from it is not "
                 "sent, and a warning is logged."),
    VORNA_METHOD(get_last_event, "get_last_event(device_id)\n--\n\nGet last device event"),
    VORNA_METHOD(get_event_history, "get_event_history(device_id)\n--\n\nGet event history"),
    VORNA_METHOD(set_debug_enabled, "set_debug_enabled(device_id, enabled)\n--\n\nSet debug mode"),
    VORNA_METHOD(get_eeg_loss_stats, "get_eeg_loss_stats(device_id)\n--\n\nGet EEG loss statistics"),
    VORNA_METHOD(reset_eeg_loss_stats, "reset_eeg_loss_stats(device_id)\n--\n\nReset EEG loss statistics"),
    {},
};

}  // namespace vorna::py

#include "python/delivery.hpp"

#include "python/bind/gil.hpp"
#include "utils/runtime.hpp"

namespace vorna::py {

void install_delivery_guard() {
    delivery::set_batch_guard([](const std::function<void()>& run) {
        Gil gil;
        if (!gil) return;
        keep_thread_state();  // a lane's thread runs batch after batch
        run();
    });
}

void deliver(const std::string& lane_key, delivery::Task call) {
    // A thread Python runs calls at once; runtime workers (which keep a
    // thread state of their own) never run callbacks.
    if (runs_at_once()) {
        call();
        return;
    }
    delivery::lane(lane_key).post(std::move(call));
}

}  // namespace vorna::py

// Where Python callbacks run.
#pragma once

#include "model/delivery.hpp"
#include "python/bind/gil.hpp"
#include "utils/runtime.hpp"

#include <string>

namespace vorna::py {

// Makes each drained batch of a delivery lane one hold of the interpreter
// lock; from interpreter exit on, batches are dropped unrun.
void install_delivery_guard();

// A callback raised on a thread of the interpreter (the caller's own, as when
// it hands data to the engine) runs at once; one raised on an SDK thread (a
// runtime worker, the BlueZ dispatch thread) goes to the lane `lane_key`
// (the device id, or "" for adapter-wide events), in order with the rest of it.
void deliver(const std::string& lane_key, delivery::Task call);

// The same for a device's record: `call(device_id)` gets the id the lane
// keeps, so that a queued record carries no copy of it.
template <class Call>
void deliver_record(const std::string& device_id, Call call) {
    if (!rt::on_worker() && PyGILState_GetThisThreadState() != nullptr) {
        call(device_id);
        return;
    }
    delivery::Lane& lane = delivery::lane(device_id);
    lane.post([&id = lane.key(), call = std::move(call)]() mutable { call(id); });
}

}  // namespace vorna::py

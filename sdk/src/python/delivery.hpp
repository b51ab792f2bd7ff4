// Where Python callbacks run.
#pragma once

#include "model/delivery.hpp"
#include "python/bind/gil.hpp"
#include "utils/runtime.hpp"

#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vorna::py {

// Makes each drained batch of a delivery lane one hold of the interpreter
// lock; from interpreter exit on, batches are dropped unrun.
void install_delivery_guard();

// A callback raised on a thread of the interpreter (the caller's own, as when
// it hands data to the engine) runs at once; one raised on an SDK thread (a
// runtime worker, the BlueZ dispatch thread) goes to the lane `lane_key`
// (the device id, or "" for adapter-wide events), in order with the rest of it.
void deliver(const std::string& lane_key, delivery::Task call);

// Whether a callback raised on the calling thread runs at once (see deliver).
inline bool runs_at_once() { return !rt::on_worker() && PyGILState_GetThisThreadState() != nullptr; }

// A device's records for one callback, delivered by one task: while the
// device's listener stages its callbacks, the records of a batch join the
// last staged run of the same callback instead of queuing a task (and a copy
// of the callback) each. The callback gets the device id the lane keeps and
// the whole run (std::span<Record>), to call its Python callable once a record
// under one hold of the interpreter lock; the records are its to move from.
template <class Record, class Callback>
struct RecordRun {
    std::shared_ptr<const Callback> callback;
    const std::string* device_id;
    std::vector<Record> records;

    void operator()() { (*callback)(*device_id, std::span<Record>(records)); }
};

template <class Record, class Callback>
void deliver_record(const std::string& device_id, const std::shared_ptr<const Callback>& callback, Record&& record) {
    using Run = RecordRun<Record, Callback>;
    // A staging is open on a device's listener only, a runtime worker: never a thread that runs callbacks at once.
    if (auto* staging = delivery::current_staging()) {
        if (auto* run = staging->last_run<Run>(device_id); run != nullptr && run->callback == callback) {
            run->records.push_back(std::move(record));
            staging->add_record();
            return;
        }
    } else if (runs_at_once()) {
        (*callback)(device_id, std::span<Record>(&record, 1));
        return;
    }
    delivery::Lane& lane = delivery::lane(device_id);
    Run run{callback, &lane.key(), {}};
    run.records.push_back(std::move(record));
    lane.post(std::move(run));
}

}  // namespace vorna::py

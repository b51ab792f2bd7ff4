// vorna_sdk.SampleArray: the read-only arrays that records hand out (sample
// times, accelerometer and gyroscope samples). numpy.asarray and memoryview
// read them without a copy; len, indexing and tolist() work without numpy.
#pragma once

#include "python/bind/ref.hpp"

#include <vector>

namespace vorna::py {

// Makes the class into the module state; it is not added to the module.
bool make_sample_array_class(PyObject* module);

// New arrays (new references, or null with an exception): `items` as one
// dimension, or as rows of `columns` items (a trailing partial row is left out).
PyObject* new_sample_array(std::vector<double> items);
PyObject* new_sample_array(std::vector<float> items, Py_ssize_t columns);

}  // namespace vorna::py

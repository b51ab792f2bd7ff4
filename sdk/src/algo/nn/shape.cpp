/*
 * Implements the Shape helpers: building from a brace list, element counts as 64-bit products,
 * equality over the used dimensions only, printing, and the load-time check that bounds each
 * dimension and the total count.
 */
#include "algo/nn/shape.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vorna::nn {

Shape::Shape(std::initializer_list<int32_t> list) {
    for (int32_t d : list) {
        // Entries past kMaxRank are dropped without error, so Shape{1, 2, 3, 4, 5, 6, 7} keeps the
        // first six.
        if (rank == kMaxRank) break;
        dims[static_cast<size_t>(rank++)] = d;
    }
}

int64_t Shape::elements() const { return product(0, rank); }

int64_t Shape::product(int from, int to) const {
    int64_t n = 1;
    for (int i = from; i < to; ++i) n *= dims[static_cast<size_t>(i)];
    return n;
}

bool Shape::operator==(const Shape& other) const {
    if (rank != other.rank) return false;
    for (int i = 0; i < rank; ++i)
        if ((*this)[i] != other[i]) return false;
    return true;
}

std::string to_string(const Shape& shape) { return fmt::format("[{}]", fmt::join(shape.view(), ", ")); }

bool valid_dims(const Shape& shape) {
    if (shape.rank < 0 || shape.rank > kMaxRank) return false;
    int64_t n = 1;
    for (int i = 0; i < shape.rank; ++i) {
        // A dimension below 1 fails before it joins the product, and the bound is checked after
        // each multiply: [4096, 4096, 2] reaches exactly 1 << 24 after two dims and fails on the
        // third.
        if (shape[i] < 1) return false;
        n *= shape[i];
        if (n > kMaxTensorElements) return false;
    }
    return true;
}

}  // namespace vorna::nn

// Tensor shapes: a small fixed-capacity list of dimensions, row-major.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace vorna::nn {

// Ranks above this are refused at load (broadcasting reaches 6 dims).
inline constexpr int kMaxRank = 6;
// Largest element count of one tensor we accept (64 MiB of float32).
inline constexpr int64_t kMaxTensorElements = int64_t{1} << 24;

struct Shape {
    int rank = 0;
    std::array<int32_t, kMaxRank> dims{};

    Shape() = default;
    Shape(std::initializer_list<int32_t> list);

    int32_t operator[](int i) const { return dims[static_cast<size_t>(i)]; }
    int32_t& operator[](int i) { return dims[static_cast<size_t>(i)]; }
    std::span<const int32_t> view() const { return {dims.data(), static_cast<size_t>(rank)}; }

    // Product of all dimensions (1 for a scalar). Only meaningful on shapes
    // that passed `valid_dims`, which bounds it by kMaxTensorElements.
    int64_t elements() const;
    // Product of dimensions [from, to).
    int64_t product(int from, int to) const;

    bool operator==(const Shape& other) const;
    bool operator!=(const Shape& other) const { return !(*this == other); }
};

// "[1, 1, 1200, 1]"
std::string to_string(const Shape& shape);

// Checks that every dimension is at least 1 and that the element count stays
// within kMaxTensorElements.
bool valid_dims(const Shape& shape);

}  // namespace vorna::nn

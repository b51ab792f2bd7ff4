// The three model images compiled into the module (generated from
// sdk/models/*.tflite at build time by embed_model.cmake).
#pragma once

#include <cstdint>
#include <span>

namespace vorna::algo::embedded {

std::span<const uint8_t> attention();
std::span<const uint8_t> meditation();
std::span<const uint8_t> stress();

}  // namespace vorna::algo::embedded

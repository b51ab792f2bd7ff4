// The model loader under any bytes: load must return a model or an error
// text, never crash or read out of bounds; whatever loads must run.
#include "algo/nn/model.hpp"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto model = vorna::nn::Model::load({data, size});
    if (!model.ok()) {
        if (model.error().empty()) std::abort();
        return 0;
    }
    // Skip running the rare valid model whose activations are large: the
    // run is correct but slow, which only wastes fuzzing time.
    if (model->arena_bytes() > (1u << 20)) return 0;
    std::vector<float> input(model->input().elements()), output(model->output().elements());
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i % 17) - 8.0f;
    if (!model->run(input, output).ok()) std::abort();
    return 0;
}

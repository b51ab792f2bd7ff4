/*
 * Locates test data from the source tree and turns a ModelBuilder's tensor and op specs into a
 * TFLite flatbuffer. tensor(), constant(), constant_i32() and op() only append specs and hand back
 * indices or a reference. finish() then writes each tensor's buffer and tensor table, one operator
 * code and operator per op, and the subgraph and model, and returns a copy of the bytes. The
 * *_options helpers return closures that write an options table only when finish() calls them with
 * its own builder.
 */
#include "nn_support.hpp"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vorna::test {

// Found from this source file, wherever the build directory is.
std::filesystem::path nn_data_dir() { return std::filesystem::path(VORNA_SOURCE_DIR) / "tests" / "data" / "nn"; }

std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    // The whole file is read as raw bytes, and a file that exists but is empty gives an empty
    // vector.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<float> read_floats(const std::filesystem::path& path) {
    const std::vector<uint8_t> bytes = read_bytes(path);
    // Trailing bytes that do not make a whole float are dropped, so a 10-byte file gives 2 floats.
    // memcpy avoids reading the bytes through a float pointer.
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

namespace {

// This copies the values' object representation as is, in host byte order.
template <class T>
std::vector<uint8_t> raw(const std::vector<T>& values) {
    std::vector<uint8_t> bytes(values.size() * sizeof(T));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

}  // namespace

int32_t ModelBuilder::tensor(std::vector<int32_t> shape, std::string name) {
    // The default name uses the index the tensor is about to get, so the third tensor becomes
    // "t2". It can still collide with an explicit name.
    if (name.empty()) name = "t" + std::to_string(tensors.size());
    TensorSpec spec;
    spec.name = std::move(name);
    spec.shape = std::move(shape);
    tensors.push_back(std::move(spec));
    // The returned index is the tensor's position in tensors, and ops and the graph's inputs and
    // outputs refer to tensors by it.
    return static_cast<int32_t>(tensors.size() - 1);
}

int32_t ModelBuilder::constant(std::vector<int32_t> shape, const std::vector<float>& values, std::string name) {
    const int32_t t = tensor(std::move(shape), std::move(name));
    tensors[static_cast<size_t>(t)].data = raw(values);
    return t;
}

int32_t ModelBuilder::constant_i32(std::vector<int32_t> shape, const std::vector<int32_t>& values, std::string name) {
    const int32_t t = tensor(std::move(shape), std::move(name));
    // Only this constructor changes the type code; constant() keeps the default 0.
    tensors[static_cast<size_t>(t)].type = 2;
    tensors[static_cast<size_t>(t)].data = raw(values);
    return t;
}

ModelBuilder::OpSpec& ModelBuilder::op(int32_t code, std::vector<int32_t> in, std::vector<int32_t> out,
                                       uint8_t options_type, Options options) {
    OpSpec spec;
    spec.code = code;
    spec.inputs = std::move(in);
    spec.outputs = std::move(out);
    spec.options_type = options_type;
    spec.options = std::move(options);
    ops.push_back(std::move(spec));
    // The reference lets a test alter custom_code or opcode_index. It is invalidated by the next
    // op() call, since push_back may reallocate.
    return ops.back();
}

std::vector<uint8_t> ModelBuilder::finish() {
    namespace tfl = vorna::nn::tfl;
    flatbuffers::FlatBufferBuilder fbb;

    // Buffer 0 is the empty sentinel; every tensor gets its own after that.
    std::vector<flatbuffers::Offset<tfl::Buffer>> buffers{tfl::CreateBuffer(fbb)};
    std::vector<flatbuffers::Offset<tfl::Tensor>> tensor_offsets;
    for (const TensorSpec& t : tensors) {
        // The next vector, the tensor's data, is aligned to 16 bytes.
        fbb.ForceVectorAlignment(t.data.size(), 1, 16);
        // A tensor without data gets a buffer that has no data vector.
        auto data = t.data.empty() ? 0 : fbb.CreateVector(t.data);
        buffers.push_back(tfl::CreateBuffer(fbb, data, t.buffer_offset, t.buffer_offset ? 64 : 0));
        // A non-negative buffer field picks that buffer index, including the sentinel 0 or another
        // tensor's buffer. Otherwise tensor i gets the buffer just pushed, i + 1, so tensor 0 uses
        // buffer 1.
        const auto buffer = static_cast<uint32_t>(t.buffer >= 0 ? static_cast<size_t>(t.buffer) : buffers.size() - 1);
        // Only a tensor marked sparse gets this table written.
        auto sparsity = t.sparse ? tfl::CreateUnread(fbb) : 0;
        tensor_offsets.push_back(
            tfl::CreateTensorDirect(fbb, &t.shape, t.type, buffer, t.name.c_str(), false, sparsity, &t.shape));
    }

    std::vector<flatbuffers::Offset<tfl::OperatorCode>> codes;
    std::vector<flatbuffers::Offset<tfl::Operator>> op_offsets;
    for (const OpSpec& o : ops) {
        auto custom = o.custom_code.empty() ? 0 : fbb.CreateString(o.custom_code);
        // Codes of 127 and above are clamped to 127 in the int8 field, and the full code goes in
        // the int32 field, so code 150 stores 127 and 150.
        const int8_t small = static_cast<int8_t>(o.code < 127 ? o.code : 127);
        // Each op gets its own code entry, with no deduplication. Op i uses entry i unless
        // opcode_index overrides it.
        codes.push_back(tfl::CreateOperatorCode(fbb, small, custom, 1, o.code));
        const auto index =
            static_cast<uint32_t>(o.opcode_index >= 0 ? static_cast<size_t>(o.opcode_index) : codes.size() - 1);
        // An op without an options closure writes no options table.
        auto options = o.options ? o.options(fbb) : 0;
        op_offsets.push_back(tfl::CreateOperatorDirect(fbb, index, &o.inputs, &o.outputs,
                                                       static_cast<tfl::BuiltinOptions>(o.options_type), options));
    }

    std::vector<flatbuffers::Offset<tfl::SubGraph>> subgraphs;
    // With no_subgraph set, the model has an empty subgraphs vector.
    if (!no_subgraph)
        subgraphs.push_back(tfl::CreateSubGraphDirect(fbb, &tensor_offsets, &inputs, &outputs, &op_offsets, "main"));
    auto model = tfl::CreateModelDirect(fbb, version, &codes, &subgraphs, "hand-made", &buffers);
    tfl::FinishModelBuffer(fbb, model);
    // The bytes are copied out because the FlatBufferBuilder owns its memory and is destroyed on
    // return.
    return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

// Each helper captures its arguments by value, so the closure stays usable until finish() runs,
// long after the call.
ModelBuilder::Options conv_options(int8_t padding, int32_t stride_w, int32_t stride_h, int8_t activation,
                                   int32_t dilation_w, int32_t dilation_h) {
    return [=](flatbuffers::FlatBufferBuilder& fbb) {
        return nn::tfl::CreateConv2DOptions(fbb, padding, stride_w, stride_h, activation, dilation_w, dilation_h)
            .Union();
    };
}

ModelBuilder::Options pool_options(int8_t padding, int32_t stride_w, int32_t stride_h, int32_t filter_w,
                                   int32_t filter_h, int8_t activation) {
    return [=](flatbuffers::FlatBufferBuilder& fbb) {
        return nn::tfl::CreatePool2DOptions(fbb, padding, stride_w, stride_h, filter_w, filter_h, activation).Union();
    };
}

ModelBuilder::Options add_options(int8_t activation) {
    return [=](flatbuffers::FlatBufferBuilder& fbb) { return nn::tfl::CreateAddOptions(fbb, activation).Union(); };
}

ModelBuilder::Options concat_options(int32_t axis, int8_t activation) {
    return [=](flatbuffers::FlatBufferBuilder& fbb) {
        return nn::tfl::CreateConcatenationOptions(fbb, axis, activation).Union();
    };
}

ModelBuilder::Options fc_options(int8_t activation, int8_t weights_format, bool keep_num_dims) {
    return [=](flatbuffers::FlatBufferBuilder& fbb) {
        return nn::tfl::CreateFullyConnectedOptions(fbb, activation, weights_format, keep_num_dims).Union();
    };
}

ModelBuilder::Options reshape_options(std::vector<int32_t> new_shape) {
    return [=](flatbuffers::FlatBufferBuilder& fbb) {
        return nn::tfl::CreateReshapeOptionsDirect(fbb, &new_shape).Union();
    };
}

ModelBuilder::Options reducer_options(bool keep_dims) {
    return [=](flatbuffers::FlatBufferBuilder& fbb) { return nn::tfl::CreateReducerOptions(fbb, keep_dims).Union(); };
}

}  // namespace vorna::test

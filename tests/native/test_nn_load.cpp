// Loading refuses damaged, hostile and unsupported files with a text that
// says why, and never reads outside the bytes it is given.
#include "algo/nn/model.hpp"
#include "nn_support.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>

using vorna::nn::Model;
using namespace vorna::test;

namespace {

// Builtin operator codes and options-union kinds of the TensorFlow Lite schema, as the loader's
// messages confirm: code 25 is reported as SOFTMAX, and options kind 1 belongs to CONV_2D.
constexpr int32_t kAdd = 0, kAvgPool = 1, kConcat = 2, kConv = 3, kDequantize = 6, kFullyConnected = 9, kMaxPool = 17,
                  kReshape = 22, kSoftmax = 25, kCustom = 32, kMean = 40;
constexpr uint8_t kConvOptions = 1, kPoolOptions = 5, kFcOptions = 8, kConcatOptions = 10, kAddOptions = 11,
                  kReshapeOptions = 17, kReducerOptions = 27;

// A successful load yields the text "(loaded)" rather than an empty string, so an unexpected
// success shows up readably in the EXPECT_EQ failure message.
std::string load_error(const std::vector<uint8_t>& bytes) {
    auto model = Model::load(bytes);
    return model.ok() ? std::string("(loaded)") : model.error();
}

// Runs whatever loads, on zeros: must not crash, whatever the values.
void load_and_maybe_run(const std::vector<uint8_t>& bytes) {
    // Buffers are sized from the loaded model's own input and output counts, so a size mismatch
    // cannot cause a failure and any failed run counts against the engine.
    auto model = Model::load(bytes);
    if (!model.ok()) return;
    std::vector<float> in(model->input().elements()), out(model->output().elements());
    EXPECT_TRUE(model->run(in, out).ok());
}

// x [1,4] -> ADD with a constant -> y [1,4]: the smallest valid model.
ModelBuilder add_model() {
    // Tensor indices come out in creation order (x 0, c 1, y 2), and the fault rows below patch
    // tensors by these numbers.
    ModelBuilder b;
    const int32_t x = b.tensor({1, 4}, "x");
    const int32_t c = b.constant({4}, {1, 2, 3, 4}, "c");
    const int32_t y = b.tensor({1, 4}, "y");
    // The argument to add_options is the fused activation; 0 means none, while the fault rows try
    // 9 (unknown) and 5 (SIGN_BIT).
    b.op(kAdd, {x, c}, {y}, kAddOptions, add_options(0));
    b.inputs = {x};
    b.outputs = {y};
    return b;
}

TEST(NnLoad, TheHandMadeBaseModelRuns) {
    auto model = Model::load(add_model().finish());
    ASSERT_TRUE(model.ok()) << model.error();
    std::vector<float> out(4);
    // Adding the constant c to ones gives 1+1, 1+2, 1+3, 1+4.
    ASSERT_TRUE(model->run(std::vector<float>{1, 1, 1, 1}, out).ok());
    EXPECT_EQ(out, (std::vector<float>{2, 3, 4, 5}));
}

TEST(NnLoad, RefusesFilesThatAreNotTflite) {
    // The size check runs before the identifier check: seven bytes cannot hold the four identifier
    // bytes at offsets 4 to 7, even with "TFL" present.
    EXPECT_EQ(load_error({}), "model is too short (0 bytes)");
    EXPECT_EQ(load_error({1, 2, 3, 4, 'T', 'F', 'L'}), "model is too short (7 bytes)");

    auto bytes = add_model().finish();
    // Only the identifier at bytes 4 to 7 changes, so the rest of the buffer stays valid and just
    // the identifier test can fail.
    std::memcpy(bytes.data() + 4, "TFL2", 4);
    EXPECT_EQ(load_error(bytes), "not a TensorFlow Lite model (no TFL3 identifier)");

    // 64u << 20 is 67108864 bytes; one byte more exceeds the limit. The identifier is written so
    // that the size check, not the identifier check, is what refuses it.
    std::vector<uint8_t> huge((64u << 20) + 1, 0);
    std::memcpy(huge.data() + 4, "TFL3", 4);
    EXPECT_EQ(load_error(huge), "model is too large (67108865 bytes, at most 67108864)");
}

TEST(NnLoad, RefusesBadOffsets) {
    const auto good = add_model().finish();
    // Each call copies the valid model and overwrites four bytes at `at` with `value` in host byte
    // order.
    auto patched = [&](size_t at, uint32_t value) {
        auto bytes = good;
        std::memcpy(bytes.data() + at, &value, 4);
        return bytes;
    };
    uint32_t root;
    // The first word is the offset of the root table. The table begins with a signed offset to its
    // vtable, which is found at the table position minus that offset.
    std::memcpy(&root, good.data(), 4);
    // Every case here must reach the verifier and yield this same text, whichever of its checks
    // catches it.
    const std::string corrupt = "corrupt model: the flatbuffer does not verify";
    EXPECT_EQ(load_error(patched(0, 0)), corrupt);                                        // root at the header
    EXPECT_EQ(load_error(patched(0, static_cast<uint32_t>(good.size()) + 64)), corrupt);  // root past the end
    EXPECT_EQ(load_error(patched(0, 0xfffffff0u)), corrupt);                              // wraps around
    // 0x7fffffff subtracted from the table position places the vtable about 2 GiB before the
    // buffer. As a signed value, 0x80000000 is -2^31, which places it 2 GiB after.
    EXPECT_EQ(load_error(patched(root, 0x7fffffffu)), corrupt);                           // vtable far before
    EXPECT_EQ(load_error(patched(root, 0x80000000u)), corrupt);                           // vtable far after
    // Tables must sit on 4-byte boundaries, so root + 1 is refused even though it points inside
    // the buffer.
    EXPECT_EQ(load_error(patched(0, root + 1)), corrupt);                                 // misaligned root
}

TEST(NnLoad, EveryTruncationIsRefused) {
    const auto bytes = read_bytes(nn_data_dir() / "mini_net_f16.tflite");
    // Each proper prefix, from 0 bytes to size - 1, must fail. The shortest ones hit the length
    // check; the rest must be caught by the verifier or later checks.
    for (size_t n = 0; n < bytes.size(); ++n) {
        const std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n));
        ASSERT_FALSE(Model::load(prefix).ok()) << "prefix of " << n << " bytes loaded";
    }
}

// Flips, clears and bumps every byte of a small real model: each variant is
// refused or, when it still makes sense, runs. Under the sanitizer build
// this shows that no damaged file reads out of bounds.
TEST(NnLoad, EverySingleByteCorruptionIsSafe) {
    for (const char* name : {"add_broadcast_computed_relu6", "f16_conv_fc"}) {
        const auto good = read_bytes(nn_data_dir() / (std::string(name) + ".tflite"));
        for (size_t i = 0; i < good.size(); ++i) {
            // 0xff inverts the whole byte, 0x80 flips its top bit, and 0x01 changes its value by
            // one. Each model thus yields three variants per byte.
            for (uint8_t change : {uint8_t{0xff}, uint8_t{0x80}, uint8_t{0x01}}) {
                auto bytes = good;
                bytes[i] ^= change;
                load_and_maybe_run(bytes);
            }
        }
    }
}

TEST(NnLoad, LoadsFromAnyAddress) {
    const auto good = read_bytes(nn_data_dir() / "mini_net_f32.tflite");
    // Vector storage is aligned, so starting the span one byte in puts every 4-byte field of the
    // model at an odd address. Loading must not depend on the caller's alignment.
    std::vector<uint8_t> shifted(good.size() + 1);
    std::memcpy(shifted.data() + 1, good.data(), good.size());
    auto model = Model::load(std::span<const uint8_t>(shifted).subspan(1));
    ASSERT_TRUE(model.ok()) << model.error();
}

TEST(NnLoad, NamesTheUnsupportedOperator) {
    ModelBuilder b = add_model();
    // The ADD options are cleared along with the code change, so the only fault left is the
    // operator itself.
    b.ops[0].code = kSoftmax;
    b.ops[0].options_type = 0;
    b.ops[0].options = {};
    EXPECT_EQ(load_error(b.finish()), "unsupported operator SOFTMAX");

    b.ops[0].code = kCustom;
    b.ops[0].custom_code = "MyOp";
    // For CUSTOM, the custom code name is appended in parentheses.
    EXPECT_EQ(load_error(b.finish()), "unsupported operator CUSTOM (MyOp)");

    // The custom code set above is still on the operator. An unknown code is therefore printed as
    // a number followed by "(MyOp)".
    b.ops[0].code = 4000;
    EXPECT_EQ(load_error(b.finish()), "unsupported operator 4000 (MyOp)");
}

// One fault per row, made on the valid base model.
struct Fault {
    const char* what;
    // Receives a fresh copy of add_model to damage.
    std::function<void(ModelBuilder&)> make;
    const char* error;  // expected in the load error
};

// GoogleTest prints each parameter through this overload, so a failure names the row rather than
// dumping the struct's bytes.
void PrintTo(const Fault& f, std::ostream* os) { *os << f.what; }

class NnLoadFault : public testing::TestWithParam<Fault> {};

TEST_P(NnLoadFault, IsRefusedWithAClearText) {
    ModelBuilder b = add_model();
    GetParam().make(b);
    const std::string error = load_error(b.finish());
    // A substring match, so a row may give only a fragment of the message, such as "outside the
    // flatbuffer".
    EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
}

// Rows index add_model's tensors (x 0, c 1, y 2). Tensor types 9 and 1 are INT8 and FLOAT16, and
// type 2 is INT32. Four floats need 16 bytes, so 12 bytes is short. The shape 65536 x 65536 holds
// 2^32 elements.
const Fault kFaults[] = {
    {"schema version", [](ModelBuilder& b) { b.version = 2; }, "unsupported schema version 2 (expected 3)"},
    {"no subgraph", [](ModelBuilder& b) { b.no_subgraph = true; }, "model has no subgraph"},
    {"two inputs", [](ModelBuilder& b) { b.inputs = {0, 2}; }, "model has 2 inputs, exactly one is supported"},
    {"input index", [](ModelBuilder& b) { b.inputs = {7}; }, "model input refers to tensor 7 of 3"},
    {"constant input", [](ModelBuilder& b) { b.inputs = {1}; }, "model input 'c' is a constant"},
    {"tensor type", [](ModelBuilder& b) { b.tensors[1].type = 9; }, "unsupported tensor type INT8 (tensor 'c')"},
    {"unknown tensor type", [](ModelBuilder& b) { b.tensors[1].type = 77; }, "unsupported tensor type 77"},
    {"computed float16", [](ModelBuilder& b) { b.tensors[2].type = 1; },
     "tensor 'y' is FLOAT16 but computed at run time"},
    {"negative dimension", [](ModelBuilder& b) { b.tensors[0].shape = {1, -4}; }, "unsupported shape [1, -4]"},
    {"zero dimension", [](ModelBuilder& b) { b.tensors[0].shape = {1, 0}; }, "unsupported shape [1, 0]"},
    {"too many elements", [](ModelBuilder& b) { b.tensors[0].shape = {65536, 65536}; },
     "unsupported shape [65536, 65536]"},
    {"rank 7", [](ModelBuilder& b) { b.tensors[0].shape = {1, 1, 1, 1, 1, 1, 4}; }, "has rank 7, at most 6"},
    {"buffer index", [](ModelBuilder& b) { b.tensors[1].buffer = 40; }, "tensor 'c' refers to buffer 40 of 4"},
    {"short data", [](ModelBuilder& b) { b.tensors[1].data.resize(12); },
     "tensor 'c' has 12 bytes of data, its shape [4] needs 16"},
    {"data outside", [](ModelBuilder& b) { b.tensors[1].buffer_offset = 4096; }, "outside the flatbuffer"},
    {"sparse", [](ModelBuilder& b) { b.tensors[1].sparse = true; }, "tensor 'c' is sparse"},
    {"opcode index", [](ModelBuilder& b) { b.ops[0].opcode_index = 5; }, "operator 0 refers to operator code 5 of 1"},
    {"input tensor index", [](ModelBuilder& b) { b.ops[0].inputs = {0, 99}; },
     "operator 0 (ADD): input refers to tensor 99 of 3"},
    {"output tensor index", [](ModelBuilder& b) { b.ops[0].outputs = {-1}; },
     "operator 0 (ADD): output refers to tensor -1 of 3"},
    {"two outputs", [](ModelBuilder& b) { b.ops[0].outputs = {2, 2}; }, "has 2 outputs, expected 1"},
    {"read before write",
     [](ModelBuilder& b) {
         // Tensor 3 is neither a model input nor written by any operator, yet ADD reads it.
         const int32_t later = b.tensor({1, 4}, "later");
         b.ops[0].inputs = {0, later};
     },
     "operator 0 (ADD): reads tensor 'later' before anything writes it"},
    {"writes a constant", [](ModelBuilder& b) { b.ops[0].outputs = {1}; }, "writes tensor 'c', which already has"},
    {"writes twice", [](ModelBuilder& b) { b.op(kAdd, {0, 1}, {2}, kAddOptions, add_options(0)); },
     "operator 1 (ADD): writes tensor 'y', which already has a value"},
    {"output never computed",
     [](ModelBuilder& b) {
         // The new tensor gets index 3, which the next line names as the output; no operator
         // writes it.
         b.tensor({1, 4}, "orphan");
         b.outputs = {3};
     },
     "model output 'orphan' is never computed"},
    {"options of another op",
     [](ModelBuilder& b) {
         // Options of kind 1 (convolution) are attached to an ADD operator.
         b.ops[0].options_type = kConvOptions;
         b.ops[0].options = conv_options(0, 1, 1);
     },
     "operator 0 (ADD): carries options of another operator (kind 1)"},
    {"unknown activation", [](ModelBuilder& b) { b.ops[0].options = add_options(9); }, "unknown fused activation 9"},
    {"sign-bit activation", [](ModelBuilder& b) { b.ops[0].options = add_options(5); },
     "unsupported fused activation SIGN_BIT"},
    {"stored shape differs", [](ModelBuilder& b) { b.tensors[2].shape = {4, 1}; },
     "operator 0 (ADD): computes shape [1, 4] for 'y', the file says [4, 1]"},
    {"shapes do not broadcast",
     [](ModelBuilder& b) {
         // [3] against [1, 4] fails broadcasting because the last dimensions are 3 and 4 and
         // neither is 1. Resizing the data to 12 bytes keeps the data-size check from firing
         // first.
         b.tensors[1].shape = {3};
         b.tensors[1].data.resize(12);
     },
     "shapes [1, 4] and [3] do not broadcast"},
    {"int32 operand",
     [](ModelBuilder& b) {
         b.tensors[1].type = 2;  // same bytes, now INT32
     },
     "input 1 (y) 'c' is INT32, expected FLOAT32"},
    {"too many tensors",
     [](ModelBuilder& b) {
         // Three base tensors plus 16384 new ones gives 16387.
         for (int i = 0; i < 16384; ++i) b.tensor({1});
     },
     "model has 16387 tensors, at most 16384 are supported"},
    {"too much activation memory",
     [](ModelBuilder& b) {
         // 4096 x 4096 floats is 16777216 values, or 64 MiB each for x and y, which are live
         // together. That needs at least 128 MiB against a 64 MiB limit. c shrinks to one
         // broadcast value so that no earlier check fires.
         b.tensors[0].shape = {4096, 4096};
         b.tensors[1].shape = {1};
         b.tensors[1].data.resize(4);
         b.tensors[2].shape = {4096, 4096};
     },
     "bytes of activation memory, at most 67108864"},
};

// "too many elements" -> "too_many_elements"
template <class Row>
std::string row_name(const testing::TestParamInfo<Row>& info) {
    std::string name = info.param.what;
    // Parameter names may hold only letters, digits and underscores, so every other character
    // becomes '_'. The names stay unique only as long as the rows' texts differ.
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Faults, NnLoadFault, testing::ValuesIn(kFaults), row_name<Fault>);

// Faults in operator inputs and options, one operator kind at a time.
struct OpFault {
    const char* what;
    // Builds a whole model, since these faults need a different base than add_model.
    std::function<ModelBuilder()> make;
    const char* error;
};

void PrintTo(const OpFault& f, std::ostream* os) { *os << f.what; }

class NnOperatorFault : public testing::TestWithParam<OpFault> {};

TEST_P(NnOperatorFault, IsRefusedWithAClearText) {
    const std::string error = load_error(GetParam().make().finish());
    EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
}

// x [1,1,8,2] -> CONV_2D 1x3, 4 filters -> y, with `options`.
ModelBuilder conv_model(ModelBuilder::Options options, bool constant_filter = true,
                        std::vector<int32_t> out = {1, 1, 8, 4}) {
    // x is [1,1,8,2]: width 8 with 2 channels. The filter has 4 outputs of width 3 over 2
    // channels, so its 24 values are all set to 0.5.
    ModelBuilder b;
    const int32_t x = b.tensor({1, 1, 8, 2}, "x");
    // Without a constant, the filter is a plain tensor that nothing writes, which the
    // read-before-write check refuses.
    const int32_t f = constant_filter ? b.constant({4, 1, 3, 2}, std::vector<float>(24, 0.5f), "filter")
                                      : b.tensor({4, 1, 3, 2}, "filter");
    const int32_t bias = b.constant({4}, {0, 1, 2, 3}, "bias");
    // The default output [1,1,8,4] matches SAME padding at stride 1. VALID would give a width of 8
    // - 3 + 1 = 6.
    const int32_t y = b.tensor(out, "y");
    b.op(kConv, {x, f, bias}, {y}, kConvOptions, std::move(options));
    b.inputs = {x};
    b.outputs = {y};
    return b;
}

ModelBuilder unary_model(int32_t code, uint8_t options_type, ModelBuilder::Options options, std::vector<int32_t> in,
                         std::vector<int32_t> out, std::function<std::vector<int32_t>(ModelBuilder&)> extra = {}) {
    ModelBuilder b;
    const int32_t x = b.tensor(std::move(in), "x");
    std::vector<int32_t> inputs{x};
    // Tensors from `extra` are created after x and before y and join x as further operator inputs.
    if (extra)
        for (int32_t t : extra(b)) inputs.push_back(t);
    const int32_t y = b.tensor(std::move(out), "y");
    b.op(code, inputs, {y}, options_type, std::move(options));
    b.inputs = {x};
    b.outputs = {y};
    return b;
}

// With VALID padding and dilation 5, the filter spans (3 - 1) * 5 + 1 = 11 cells, more than the
// input width 8. For MEAN on rank 4, the valid axes are -4 to 3, so 4 is out of range. RESHAPE to
// [3, -1] fails because 4 is not divisible by 3.
const OpFault kOpFaults[] = {
    {"conv without options", [] { return conv_model({}); }, "CONV_2D): options are missing"},
    {"conv stride 0", [] { return conv_model(conv_options(0, 0, 1)); }, "width stride 0 out of range"},
    {"conv dilation -2", [] { return conv_model(conv_options(0, 1, 1, 0, -2)); }, "width dilation -2 out of range"},
    {"conv padding 7", [] { return conv_model(conv_options(7, 1, 1)); }, "unknown padding 7"},
    {"conv filter without value", [] { return conv_model(conv_options(0, 1, 1), false); },
     "reads tensor 'filter' before"},
    {"conv valid too small", [] { return conv_model(conv_options(1, 1, 1, 0, 5)); },
     "width filter 3 (dilation 5) does not fit input size 8"},
    {"conv wrong output", [] { return conv_model(conv_options(1, 1, 1), true, {1, 1, 8, 4}); },
     "computes shape [1, 1, 6, 4] for 'y', the file says [1, 1, 8, 4]"},
    {"conv fused tanh", [] { return conv_model(conv_options(0, 1, 1, 4)); }, "unsupported fused activation TANH"},
    {"conv groups",
     [] {
         ModelBuilder b = conv_model(conv_options(0, 1, 1));
         // Three input channels against a filter with 2 is read as grouped convolution, and 3 % 2
         // is not 0.
         b.tensors[0].shape = {1, 1, 8, 3};
         return b;
     },
     "input channels 3 are not a multiple of the filter's 2"},
    {"pool filter 0",
     [] { return unary_model(kMaxPool, kPoolOptions, pool_options(0, 1, 1, 0, 1), {1, 1, 8, 2}, {1, 1, 8, 2}); },
     "width filter size 0 out of range"},
    {"pool 3-D input",
     [] { return unary_model(kAvgPool, kPoolOptions, pool_options(0, 1, 1, 2, 1), {1, 8, 2}, {1, 8, 2}); },
     "input must be 4-D, is [1, 8, 2]"},
    {"concat activation", [] { return unary_model(kConcat, kConcatOptions, concat_options(0, 1), {1, 4}, {1, 4}); },
     "a fused activation on CONCATENATION is not supported"},
    {"concat axis", [] { return unary_model(kConcat, kConcatOptions, concat_options(-3), {1, 4}, {1, 4}); },
     "axis -3 out of range for [1, 4]"},
    {"fc weights format",
     [] {
         // The second argument to fc_options is the weights format. The [2, 4] weights give 2
         // outputs of 4 inputs each.
         return unary_model(kFullyConnected, kFcOptions, fc_options(0, 1), {1, 4}, {1, 2}, [](ModelBuilder& b) {
             return std::vector<int32_t>{b.constant({2, 4}, std::vector<float>(8, 1.0f), "w")};
         });
     },
     "unsupported weights format 1"},
    {"fc rows",
     [] {
         // The five input values cannot be divided into rows of the weights' width 4.
         return unary_model(kFullyConnected, kFcOptions, fc_options(0), {1, 5}, {1, 2}, [](ModelBuilder& b) {
             return std::vector<int32_t>{b.constant({2, 4}, std::vector<float>(8, 1.0f), "w")};
         });
     },
     "input [1, 5] does not split into rows of 4"},
    {"mean axis",
     [] {
         return unary_model(kMean, kReducerOptions, reducer_options(true), {1, 2, 3, 4}, {1, 1, 1, 4},
                            [](ModelBuilder& b) { return std::vector<int32_t>{b.constant_i32({2}, {1, 4}, "axes")}; });
     },
     "axis 4 out of range for input [1, 2, 3, 4]"},
    {"mean float axes",
     [] {
         // The axes are given as a FLOAT32 constant, which MEAN refuses.
         return unary_model(kMean, kReducerOptions, reducer_options(true), {1, 2, 3, 4}, {1, 1, 1, 4},
                            [](ModelBuilder& b) { return std::vector<int32_t>{b.constant({1}, {1.0f}, "axes")}; });
     },
     "input 1 (axes) 'axes' must be a constant INT32 tensor"},
    {"reshape without shape", [] { return unary_model(kReshape, 0, {}, {1, 4}, {4}); }, "no target shape"},
    {"reshape count", [] { return unary_model(kReshape, kReshapeOptions, reshape_options({3, -1}), {1, 4}, {4}); },
     "new shape [3, -1] does not fit 4 values"},
    {"reshape two unknowns",
     [] { return unary_model(kReshape, kReshapeOptions, reshape_options({-1, -1}), {1, 4}, {4}); },
     "new shape [-1, -1] is not valid"},
    {"dequantize float32",
     [] {
         ModelBuilder b;
         const int32_t x = b.tensor({2}, "x");
         const int32_t c = b.constant({2}, {1, 2}, "c");
         const int32_t d = b.tensor({2}, "d");
         const int32_t y = b.tensor({2}, "y");
         // DEQUANTIZE gets no options. Its output feeds the ADD so that the model is complete, and
         // only the FLOAT32 constant input is wrong.
         b.op(kDequantize, {c}, {d});
         b.op(kAdd, {x, d}, {y}, kAddOptions, add_options(0));
         b.inputs = {x};
         b.outputs = {y};
         return b;
     },
     "DEQUANTIZE): input 'c' must be a constant FLOAT16 tensor, is FLOAT32"},
};

INSTANTIATE_TEST_SUITE_P(Faults, NnOperatorFault, testing::ValuesIn(kOpFaults), row_name<OpFault>);

}  // namespace

// Reading a .tflite file into a plan: verify the flatbuffer, check every
// index, type and size against the file itself, prepare each operator,
// fold constant DEQUANTIZE, and lay the activations out in one arena.
#include "algo/nn/fusion.hpp"
#include "algo/nn/kernels/kernel.hpp"
#include "algo/nn/memory_planner.hpp"
#include "algo/nn/plan.hpp"

#include <flatbuffers/flatbuffers.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace vorna::nn {
namespace {

// Bounds that keep a hostile file from costing unbounded memory or time.
constexpr size_t kMaxModelBytes = size_t{64} << 20;
// Checked against the planned arena size after placement.
constexpr size_t kMaxArenaBytes = size_t{64} << 20;
// Passed to the flatbuffers verifier as max_tables, which bounds the work verification may do.
constexpr uint32_t kMaxTables = 1u << 16;
// Both tensor and operator counts are checked before any per-item allocation.
constexpr size_t kMaxTensors = 1u << 14;
constexpr size_t kMaxOperators = 1u << 12;
// Offsets in the arena are multiples of this many bytes.
constexpr size_t kArenaAlignment = 64;

// The model's version field must equal this exactly.
constexpr uint32_t kSchemaVersion = 3;

// Only FLOAT16 takes 2 bytes; FLOAT32 and INT32 take 4. It is called only after the type check, so
// no other type reaches it.
size_t element_size(TensorType type) { return type == TensorType::Float16 ? 2 : 4; }

// The operator code of an OperatorCode entry. Files from before the int32
// field have only the byte (the int reads 0); newer files put the
// placeholder 127 in the byte for codes that do not fit. The larger wins.
int32_t builtin_code(const tfl::OperatorCode& code) {
    // A new file with byte 127 and int 150 gives 150. An old file with byte 3 and int 0 gives 3.
    return std::max<int32_t>(code.deprecated_builtin_code(), code.builtin_code());
}

// Builds one Plan in a single pass. Each stage relies on state that earlier stages filled: infos_
// and written_ from read_tensors, the input and output indices from read_inputs_and_outputs, and
// steps from prepare_operators.
class Loader {
public:
    explicit Loader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    // lay_out_activations derives lifetimes from plan_->steps, so it runs after fuse_steps has
    // finished with them.
    Result<std::unique_ptr<Plan>, std::string> load() {
        if (auto r = open(); !r) return Err{r.error()};
        if (auto r = read_tensors(); !r) return Err{r.error()};
        if (auto r = read_inputs_and_outputs(); !r) return Err{r.error()};
        if (auto r = prepare_operators(); !r) return Err{r.error()};
        fuse_steps(*plan_);
        if (auto r = lay_out_activations(); !r) return Err{r.error()};
        return std::move(plan_);
    }

private:
    Result<Unit, std::string> open() {
        // At least 8 bytes are required: the root offset, then the 4-byte identifier at offset 4
        // that memcmp reads.
        if (bytes_.size() < 8) return Err{fmt::format("model is too short ({} bytes)", bytes_.size())};
        if (bytes_.size() > kMaxModelBytes)
            return Err{fmt::format("model is too large ({} bytes, at most {})", bytes_.size(), kMaxModelBytes)};
        if (std::memcmp(bytes_.data() + 4, tfl::ModelIdentifier(), 4) != 0)
            return Err{std::string("not a TensorFlow Lite model (no TFL3 identifier)")};
        // Scalars are read in place; give them their natural alignment.
        if (reinterpret_cast<uintptr_t>(bytes_.data()) % alignof(uint64_t) != 0) {
            // bytes_ is repointed at the copy, which lives as long as the Loader.
            aligned_copy_.assign(bytes_.begin(), bytes_.end());
            bytes_ = aligned_copy_;
        }
        // After verification passes, the flatbuffer accessors used below stay inside bytes_.
        // Indices the file stores between tables are still checked by hand.
        flatbuffers::Verifier::Options options;
        options.max_tables = kMaxTables;
        flatbuffers::Verifier verifier(bytes_.data(), bytes_.size(), options);
        if (!tfl::VerifyModelBuffer(verifier)) return Err{std::string("corrupt model: the flatbuffer does not verify")};

        model_ = tfl::GetModel(bytes_.data());
        if (model_->version() != kSchemaVersion)
            return Err{fmt::format("unsupported schema version {} (expected {})", model_->version(), kSchemaVersion)};
        // Only the first subgraph is read.
        if (!model_->subgraphs() || model_->subgraphs()->size() == 0) return Err{std::string("model has no subgraph")};
        graph_ = model_->subgraphs()->Get(0);
        return Unit{};
    }

    Result<Unit, std::string> read_tensors() {
        const auto* tensors = graph_->tensors();
        // A missing tensor list counts as zero tensors.
        const size_t count = tensors ? tensors->size() : 0;
        if (count > kMaxTensors)
            return Err{fmt::format("model has {} tensors, at most {} are supported", count, kMaxTensors)};
        // Every per-tensor vector is sized to count here, so one range check against infos_.size()
        // covers them all.
        plan_->constants.resize(count);
        plan_->data.assign(count, nullptr);
        int_constants_.resize(count);
        infos_.resize(count);
        written_.assign(count, false);
        for (size_t i = 0; i < count; ++i)
            if (auto r = read_tensor(i, *tensors->Get(static_cast<flatbuffers::uoffset_t>(i))); !r) return r;
        return Unit{};
    }

    Result<Unit, std::string> read_tensor(size_t index, const tfl::Tensor& t) {
        TensorInfo& info = infos_[index];
        // A missing name leaves the name empty in later messages.
        if (t.name()) info.name = t.name()->string_view();
        const int8_t type = t.type();
        if (type != static_cast<int8_t>(TensorType::Float32) && type != static_cast<int8_t>(TensorType::Float16) &&
            type != static_cast<int8_t>(TensorType::Int32))
            return Err{fmt::format("unsupported tensor type {} (tensor '{}')", tensor_type_name(type), info.name)};
        info.type = static_cast<TensorType>(type);

        // A missing shape leaves rank 0.
        if (const auto* dims = t.shape()) {
            if (dims->size() > static_cast<size_t>(kMaxRank))
                return Err{
                    fmt::format("tensor '{}' has rank {}, at most {} is supported", info.name, dims->size(), kMaxRank)};
            for (int32_t d : *dims) info.shape[info.shape.rank++] = d;
        }
        if (!valid_dims(info.shape))
            return Err{fmt::format("tensor '{}' has an unsupported shape {}", info.name, to_string(info.shape))};
        if (t.sparsity()) return Err{fmt::format("tensor '{}' is sparse, which is not supported", info.name)};
        if (t.is_variable()) return Err{fmt::format("tensor '{}' is a variable, which is not supported", info.name)};
        if (t.external_buffer() != 0)
            return Err{
                fmt::format("tensor '{}' keeps its data in an external file, which is not supported", info.name)};

        const auto* buffers = model_->buffers();
        const size_t buffer_count = buffers ? buffers->size() : 0;
        // The tensor's buffer index is checked by hand, because Get does not check it.
        if (t.buffer() >= buffer_count)
            return Err{fmt::format("tensor '{}' refers to buffer {} of {}", info.name, t.buffer(), buffer_count)};
        const tfl::Buffer& buffer = *buffers->Get(t.buffer());
        // Buffer offset 0 or 1 is accepted; anything larger is refused.
        if (buffer.offset() > 1)
            return Err{
                fmt::format("tensor '{}' keeps its data outside the flatbuffer, which is not supported", info.name)};
        const auto* data = buffer.data();
        // With no data, the tensor is computed at run time and lives in the float arena, so it
        // must be FLOAT32.
        if (!data || data->size() == 0) {
            if (info.type != TensorType::Float32)
                return Err{fmt::format("tensor '{}' is {} but computed at run time; only FLOAT32 is supported there",
                                       info.name, tensor_type_name(type))};
            return Unit{};
        }

        // A [2, 3] FLOAT16 tensor needs 6 * 2 = 12 bytes, and the data must be exactly that size.
        const size_t elements = static_cast<size_t>(info.shape.elements());
        const size_t expected = elements * element_size(info.type);
        if (data->size() != expected)
            return Err{fmt::format("tensor '{}' has {} bytes of data, its shape {} needs {}", info.name, data->size(),
                                   to_string(info.shape), expected)};
        info.constant = true;
        switch (info.type) {
        case TensorType::Float32: {
            // FLOAT32 constants are copied into the plan, and the data pointer is set so ops read
            // them by tensor index like any activation.
            std::vector<float>& values = plan_->constants[index];
            values.resize(elements);
            std::memcpy(values.data(), data->data(), expected);
            info.f32 = values.data();
            plan_->data[index] = values.data();
            break;
        }
        case TensorType::Int32: {
            // INT32 constants go to int_constants_, which ends with the Loader. Ops may read them
            // only while being prepared.
            std::vector<int32_t>& values = int_constants_[index];
            values.resize(elements);
            std::memcpy(values.data(), data->data(), expected);
            info.i32 = values.data();
            break;
        }
        // FLOAT16 data is not copied. The span points into bytes_ and is valid only while the
        // Loader's bytes are.
        case TensorType::Float16: info.f16 = {data->data(), expected}; break;
        }
        return Unit{};
    }

    // Requires exactly one entry, within the tensor range and of type FLOAT32.
    Result<int32_t, std::string> graph_tensor(const flatbuffers::Vector<int32_t>* list, const char* what) {
        const size_t n = list ? list->size() : 0;
        if (n != 1) return Err{fmt::format("model has {} {}s, exactly one is supported", n, what)};
        const int32_t index = list->Get(0);
        if (index < 0 || static_cast<size_t>(index) >= infos_.size())
            return Err{fmt::format("model {} refers to tensor {} of {}", what, index, infos_.size())};
        if (infos_[static_cast<size_t>(index)].type != TensorType::Float32)
            return Err{fmt::format("model {} '{}' is {}, only FLOAT32 is supported", what,
                                   infos_[static_cast<size_t>(index)].name,
                                   tensor_type_name(static_cast<int32_t>(infos_[static_cast<size_t>(index)].type)))};
        return index;
    }

    // The signature replaces the shape only when its length matches; otherwise the signature is a
    // copy of the shape.
    TensorFact fact(int32_t index) const {
        const TensorInfo& info = infos_[static_cast<size_t>(index)];
        TensorFact f;
        f.name = std::string(info.name);
        f.shape.assign(info.shape.view().begin(), info.shape.view().end());
        f.signature = f.shape;
        const tfl::Tensor& t = *graph_->tensors()->Get(static_cast<flatbuffers::uoffset_t>(index));
        if (const auto* signature = t.shape_signature(); signature && signature->size() == f.shape.size())
            f.signature.assign(signature->begin(), signature->end());
        return f;
    }

    Result<Unit, std::string> read_inputs_and_outputs() {
        auto input = graph_tensor(graph_->inputs(), "input");
        if (!input) return Err{input.error()};
        auto output = graph_tensor(graph_->outputs(), "output");
        if (!output) return Err{output.error()};
        plan_->input_tensor = input.value();
        plan_->output_tensor = output.value();
        const TensorInfo& in = infos_[static_cast<size_t>(input.value())];
        // run copies the caller's values into the input tensor's buffer, and a constant is given
        // no arena buffer.
        if (in.constant) return Err{fmt::format("model input '{}' is a constant", in.name)};
        plan_->input = fact(input.value());
        plan_->output = fact(output.value());
        plan_->input_elements = static_cast<size_t>(in.shape.elements());
        plan_->output_elements = static_cast<size_t>(infos_[static_cast<size_t>(output.value())].shape.elements());
        // Marking the input as written lets operators read it and forbids any operator from
        // writing it.
        written_[static_cast<size_t>(input.value())] = true;
        return Unit{};
    }

    // A tensor has a value once it is a constant, the input, or written.
    bool has_value(int32_t index) const {
        // Callers check the index range first.
        return infos_[static_cast<size_t>(index)].constant || written_[static_cast<size_t>(index)];
    }

    Result<Unit, std::string> prepare_operators() {
        const auto* operators = graph_->operators();
        const size_t count = operators ? operators->size() : 0;
        if (count > kMaxOperators)
            return Err{fmt::format("model has {} operators, at most {} are supported", count, kMaxOperators)};
        for (size_t i = 0; i < count; ++i)
            if (auto r = prepare_operator(i, *operators->Get(static_cast<flatbuffers::uoffset_t>(i))); !r) return r;

        const int32_t output = plan_->output_tensor;
        // The output counts only if it was folded to a constant at load or written by a step.
        if (!has_value(output))
            return Err{fmt::format("model output '{}' is never computed", infos_[static_cast<size_t>(output)].name)};
        return Unit{};
    }

    Result<Unit, std::string> prepare_operator(size_t index, const tfl::Operator& op) {
        const auto* codes = model_->operator_codes();
        if (!codes || op.opcode_index() >= codes->size())
            return Err{fmt::format("operator {} refers to operator code {} of {}", index, op.opcode_index(),
                                   codes ? codes->size() : 0)};
        const tfl::OperatorCode& code = *codes->Get(op.opcode_index());
        const int32_t builtin = builtin_code(code);
        const std::string name = op_name(builtin);
        const Kernel* kernel = find_kernel(builtin);
        if (!kernel) {
            // When the entry carries a custom_code string, the message includes it.
            if (code.custom_code())
                return Err{fmt::format("unsupported operator {} ({})", name, code.custom_code()->string_view())};
            return Err{fmt::format("unsupported operator {}", name)};
        }
        auto fail = [&](const std::string& why) -> Result<Unit, std::string> {
            return Err{fmt::format("operator {} ({}): {}", index, name, why)};
        };

        // NONE is always accepted. Any other options kind must be the one the kernel expects.
        if (op.builtin_options_type() != tfl::BuiltinOptions_NONE && op.builtin_options_type() != kernel->options)
            return fail(fmt::format("carries options of another operator (kind {})", int{op.builtin_options_type()}));

        std::vector<int32_t> inputs;
        if (const auto* list = op.inputs()) inputs.assign(list->begin(), list->end());
        for (int32_t t : inputs) {
            // -1 marks an omitted optional input. It is skipped here and left out of reads.
            if (t == -1) continue;
            if (t < 0 || static_cast<size_t>(t) >= infos_.size())
                return fail(fmt::format("input refers to tensor {} of {}", t, infos_.size()));
            // Every input must already have a value, so operators must come in execution order and
            // cycles are refused.
            if (!has_value(t))
                return fail(
                    fmt::format("reads tensor '{}' before anything writes it", infos_[static_cast<size_t>(t)].name));
        }
        const auto* outputs = op.outputs();
        if (!outputs || outputs->size() != 1)
            return fail(fmt::format("has {} outputs, expected 1", outputs ? outputs->size() : 0));
        const int32_t out = outputs->Get(0);
        if (out < 0 || static_cast<size_t>(out) >= infos_.size())
            return fail(fmt::format("output refers to tensor {} of {}", out, infos_.size()));
        TensorInfo& out_info = infos_[static_cast<size_t>(out)];
        // Each tensor is written at most once, and neither constants nor the input can be outputs.
        if (has_value(out)) return fail(fmt::format("writes tensor '{}', which already has a value", out_info.name));

        // The context gives the kernel the tensor infos, so it can see shapes and constant values.
        auto prepared = kernel->prepare(NodeContext(op, inputs, out, infos_));
        if (!prepared) return fail(prepared.error());
        Prepared& p = prepared.value();
        // The shape the kernel computes must equal the shape stored in the file.
        if (p.output_shape != out_info.shape)
            return fail(fmt::format("computes shape {} for '{}', the file says {}", to_string(p.output_shape),
                                    out_info.name, to_string(out_info.shape)));

        // A node whose inputs are constant, such as DEQUANTIZE of weights, is evaluated now into a
        // new constant buffer. No step is added, so it never appears in steps() and gets no arena
        // space.
        if (p.evaluate_at_load) {
            std::vector<float>& values = plan_->constants[static_cast<size_t>(out)];
            values.resize(static_cast<size_t>(out_info.shape.elements()));
            plan_->data[static_cast<size_t>(out)] = values.data();
            p.op->eval(Tensors{plan_->data.data()});
            out_info.constant = true;
            out_info.f32 = values.data();
            return Unit{};
        }

        // Only non-constant inputs are recorded, because constants have no lifetime in the arena.
        std::vector<int32_t> reads;
        for (int32_t t : inputs)
            if (t >= 0 && !infos_[static_cast<size_t>(t)].constant) reads.push_back(t);
        written_[static_cast<size_t>(out)] = true;
        // The step's reads and its single write are what lay_out_activations turns into lifetimes.
        plan_->steps.push_back({name, std::move(p.op), std::move(reads), {out}});
        plan_->operators.push_back(name);
        return Unit{};
    }

    // Steps count from 1; 0 is the caller's input, steps + 1 reading the output back.
    Result<Unit, std::string> lay_out_activations() {
        // -1 means the tensor is never written or never read.
        struct Lifetime {
            int first = -1;  // first step that writes the tensor
            int last = -1;   // last step that reads it
        };
        std::vector<Lifetime> lifetimes(infos_.size());
        // The caller's input is live from step 0; its reads extend this.
        lifetimes[static_cast<size_t>(plan_->input_tensor)] = {0, 0};
        for (size_t s = 0; s < plan_->steps.size(); ++s) {
            const int step = static_cast<int>(s) + 1;
            // Steps are visited in ascending order, so the last assignment is the last read.
            for (int32_t t : plan_->steps[s].reads) lifetimes[static_cast<size_t>(t)].last = step;
            for (int32_t t : plan_->steps[s].writes) {
                Lifetime& life = lifetimes[static_cast<size_t>(t)];
                // The first write starts the lifetime.
                if (life.first < 0) life.first = step;
                life.last = std::max(life.last, step);
            }
        }
        // The output is kept live one step past the last, so nothing reuses its bytes before run
        // copies it out.
        if (!infos_[static_cast<size_t>(plan_->output_tensor)].constant)
            lifetimes[static_cast<size_t>(plan_->output_tensor)].last = static_cast<int>(plan_->steps.size()) + 1;

        std::vector<BufferRequest> requests;
        std::vector<size_t> owners;
        for (size_t t = 0; t < infos_.size(); ++t) {
            const Lifetime& life = lifetimes[t];
            // Constants and tensors never written by a step get no buffer.
            if (life.first < 0 || infos_[t].constant) continue;
            const size_t bytes = static_cast<size_t>(infos_[t].shape.elements()) * sizeof(float);
            requests.push_back({bytes, life.first, std::max(life.first, life.last)});
            owners.push_back(t);
            // The sum of all planned buffers, as if none shared bytes.
            plan_->unshared_activation_bytes += bytes;
        }
        const MemoryPlan layout = plan_memory(requests, kArenaAlignment);
        if (layout.arena_bytes > kMaxArenaBytes)
            return Err{fmt::format("model needs {} bytes of activation memory, at most {} are supported",
                                   layout.arena_bytes, kMaxArenaBytes)};
        // arena_bytes is an aligned offset plus a size rounded up to 64, so it divides exactly by
        // sizeof(float).
        plan_->arena.assign(layout.arena_bytes / sizeof(float), 0.0f);
        for (size_t r = 0; r < requests.size(); ++r)
            plan_->data[owners[r]] = plan_->arena.data() + layout.offsets[r] / sizeof(float);
        return Unit{};
    }

    std::span<const uint8_t> bytes_;
    // This copy is filled only when the caller's bytes are misaligned.
    std::vector<uint8_t> aligned_copy_;
    const tfl::Model* model_ = nullptr;
    const tfl::SubGraph* graph_ = nullptr;

    // Handed to the caller at the end of load.
    std::unique_ptr<Plan> plan_ = std::make_unique<Plan>();
    std::vector<TensorInfo> infos_;
    std::vector<std::vector<int32_t>> int_constants_;  // alive while operators are prepared
    std::vector<bool> written_;                        // by tensor: the caller's input, or an operator's output
};

}  // namespace

// A fresh Loader is made for each call, so no state carries over between loads.
Result<std::unique_ptr<Plan>, std::string> load_plan(std::span<const uint8_t> bytes) { return Loader(bytes).load(); }

}  // namespace vorna::nn

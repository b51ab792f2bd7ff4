# Writes a C++ source that holds one model file's bytes as an array, so the
# module carries its models in read-only data and never reads them from disk.
#   cmake -DINPUT=<file.tflite> -DOUTPUT=<file.cpp> -DNAME=<model name> -P embed_model.cmake
foreach(var INPUT OUTPUT NAME)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_model.cmake needs -D${var}=...")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
if(size EQUAL 0)
  message(FATAL_ERROR "${INPUT} is empty")
endif()

# 16 bytes a line: "0x1c,0x00,..."
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,)(0x..,)(0x..,)(0x..,)(0x..,)(0x..,)(0x..,)(0x..,)(0x..,)(0x..,)(0x..,)(0x..,)(0x..,)(0x..,)(0x..,)(0x..,))"
       "\\1\n" bytes "${bytes}")
get_filename_component(source_name "${INPUT}" NAME)

file(WRITE "${OUTPUT}.tmp" "// Generated at build time from sdk/models/${source_name}; do not edit.
#include \"algo/embedded_models.hpp\"

namespace vorna::algo::embedded {
namespace {
// The flatbuffer reader checks field alignment against the buffer start.
alignas(16) const uint8_t ${NAME}_bytes[${size}] = {
${bytes}
};
}  // namespace

std::span<const uint8_t> ${NAME}() { return {${NAME}_bytes, sizeof ${NAME}_bytes}; }

}  // namespace vorna::algo::embedded
")
# Replaced only when changed, so an unchanged model does not recompile.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")

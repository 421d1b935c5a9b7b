# Turns the weight text (data/rnnoise-2017-weights.txt) into a C++ source:
# every "@ <layer> <array> <length>" line and the value line after it become
#   const int8_t <layer>_<array>[] = {<values>};
# in namespace voice_detector::rnn::builtin. builtin_weights.hpp declares each
# array with its length, so a table of the wrong length does not compile.
# Usage: cmake -DIN=<weights.txt> -DOUT=<file.cpp> -P embed_weights.cmake
file(STRINGS ${IN} lines)
set(body "")
set(name "")
foreach(line IN LISTS lines)
  if(line MATCHES "^#" OR line STREQUAL "")
    continue()
  endif()
  if(line MATCHES "^@ ([a-z_]+) ([a-z_]+) ([0-9]+)$")
    set(name "${CMAKE_MATCH_1}_${CMAKE_MATCH_2}")
  elseif(NOT name STREQUAL "")
    string(APPEND body "const int8_t ${name}[] = {${line}};\n")
    set(name "")
  else()
    message(FATAL_ERROR "unexpected line in ${IN}")
  endif()
endforeach()
file(WRITE ${OUT}.tmp
  "// Generated from data/rnnoise-2017-weights.txt (BSD-3-Clause; the notice is in that file).\n"
  "#include \"voice_detector/builtin_weights.hpp\"\n\n"
  "namespace voice_detector::rnn::builtin {\n${body}}  // namespace voice_detector::rnn::builtin\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)

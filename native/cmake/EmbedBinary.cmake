# Script mode (cmake -P): writes a C++ source holding a file's bytes, after checking its SHA-256.
#   -DINPUT=<file> -DSHA256=<hex digest> -DOUTPUT=<out.cpp> -DNAMESPACE=<ns> -DSYMBOL=<name>
# The source defines `const unsigned char <SYMBOL>[]`, `const std::size_t <SYMBOL>_size` and
# `const char <SYMBOL>_sha256[]` (the checked digest) in the namespace. The bytes go into string literals (16 to a line), which compile far faster than an
# initializer list of numbers.
foreach(arg INPUT SHA256 OUTPUT NAMESPACE SYMBOL)
  if(NOT DEFINED ${arg})
    message(FATAL_ERROR "EmbedBinary.cmake: -D${arg}= is required")
  endif()
endforeach()
file(SHA256 "${INPUT}" digest)
if(NOT digest STREQUAL SHA256)
  message(FATAL_ERROR "digest mismatch for ${INPUT}: ${digest}, expected ${SHA256}")
endif()
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" size)
math(EXPR size "${size} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" body "${hex}")
set(b "\\\\x[0-9a-f][0-9a-f]")
string(REGEX REPLACE "(${b}${b}${b}${b}${b}${b}${b}${b}${b}${b}${b}${b}${b}${b}${b}${b})" "\\1\"\n\""
       body "${body}")
get_filename_component(name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${name} (SHA-256 ${SHA256}); do not edit.\n"
  "#include <cstddef>\n\n"
  "namespace ${NAMESPACE} {\n\n"
  "extern const unsigned char ${SYMBOL}[];\n"
  "extern const std::size_t ${SYMBOL}_size;\n"
  "extern const char ${SYMBOL}_sha256[];\n"
  "alignas(64) const unsigned char ${SYMBOL}[] =\n\"${body}\";\n"
  "const std::size_t ${SYMBOL}_size = ${size};\n"
  "const char ${SYMBOL}_sha256[] = \"${SHA256}\";\n\n"
  "}  // namespace ${NAMESPACE}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")

# Turns one file into a C++ source holding its bytes: run at build time by murmel_embed, so that an
# edit to the file rebuilds the program. Arguments: INPUT, OUTPUT, SYMBOL.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
# A zero byte at the end keeps the array non-empty for an empty file.
file(WRITE "${OUTPUT}"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include <cstddef>\n"
  "extern const char ${SYMBOL}[];\n"
  "extern const std::size_t ${SYMBOL}_size;\n"
  "const char ${SYMBOL}[] = {${body}'\\0'};\n"
  "const std::size_t ${SYMBOL}_size = ${size};\n")

# Writes INPUT's bytes into OUTPUT as a C++ source defining the array NAME
# and NAME_size, so a file ships inside the program (the status page).
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(LENGTH "${hex}" hexLength)
math(EXPR size "${hexLength} / 2")
file(WRITE ${OUTPUT}.new
  "// Made by http/EmbedFile.cmake from ${INPUT}; do not edit.\n"
  "#include <cstddef>\n"
  "extern const char ${NAME}[] = {${bytes}'\\0'};\n"
  "extern const std::size_t ${NAME}_size = ${size};\n")
file(RENAME ${OUTPUT}.new ${OUTPUT})

# cmake -DIN=file -DOUT=file.cpp -DNAME=SYMBOL -P embed.cmake
# Turns a binary file into a C++ array definition.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" len)
math(EXPR size "${len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" body "${body}")
file(WRITE ${OUT} "#include <cstddef>\n#include <cstdint>\nextern const uint8_t ${NAME}[];\nextern const size_t ${NAME}_SIZE;\nalignas(4) const uint8_t ${NAME}[] = {\n${body}\n};\nconst size_t ${NAME}_SIZE = ${size};\n")

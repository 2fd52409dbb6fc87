# Writes a C++ source that holds the bytes of IN as the character array SYMBOL (with its size
# SYMBOL_size), for scripts the program carries as text. Run at build time: -DIN= -DOUT= -DSYMBOL=
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "((('\\\\x[0-9a-f][0-9a-f]',)){24})" "\\1\n" bytes "${bytes}")
set(cpp "// generated from ${IN}\n#include <cstddef>\nextern const char ${SYMBOL}[] = {\n${bytes}'\\0'};\nextern const std::size_t ${SYMBOL}_size = ${size};\n")
file(WRITE ${OUT}.tmp "${cpp}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)

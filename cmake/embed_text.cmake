# cmake -DIN=<text file> -DOUT=<header> -DNAME=<identifier> -P embed_text.cmake
# Writes the file's text as a C++ raw string constant.
file(READ "${IN}" text)
file(WRITE "${OUT}.tmp" "// Generated from ${IN}.\nstatic const char ${NAME}[] = R\"lukova(${text})lukova\";\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")

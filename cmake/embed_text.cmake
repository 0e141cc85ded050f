# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DSYMBOL=<qualified function> -P embed_text.cmake
# Writes a C++ source whose function returns the file's bytes as one zero-terminated text.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
string(REGEX MATCH "^(.*)::([A-Za-z_0-9]+)$" _ "${SYMBOL}")
set(ns "${CMAKE_MATCH_1}")
set(fn "${CMAKE_MATCH_2}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}; do not edit.\nnamespace ${ns} {\nnamespace {\nconst char kText[] = {\n${bytes}0x00};\n}  // namespace\nconst char* ${fn}() { return kText; }\n}  // namespace ${ns}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")

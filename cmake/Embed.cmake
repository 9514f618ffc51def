# cmake -DOUTPUT=file.cpp -DNAMESPACE=ns -DINPUTS="name1=path1|name2=path2" -P Embed.cmake
# Writes a C++ file defining, per input, `extern const std::string_view name;` holding the
# file's bytes, so resource files in the repository become part of the program.
set(body "// Generated from resource files by cmake/Embed.cmake; do not edit.\n#include <string_view>\n\nnamespace ${NAMESPACE} {\n")
string(REPLACE "|" ";" inputs "${INPUTS}")
foreach(entry IN LISTS inputs)
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "static const char ${name}_bytes[] = {${bytes} 0};\n")
  string(APPEND body "extern const std::string_view ${name}(${name}_bytes, ${size});\n")
endforeach()
string(APPEND body "}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUTPUT}.new" "${body}")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")

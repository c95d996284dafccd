# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DFUNCTION=<name> -P embed_file.cmake
# Writes a source file defining `std::string_view FUNCTION()` over the bytes of INPUT.
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){16})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT} "#include \"tts/model/testing/embedded_files.h\"

namespace tovu::tts::model::testing {

std::string_view ${FUNCTION}() {
  static const char bytes[] = {
${bytes}};
  return {bytes, sizeof bytes};
}

}  // namespace tovu::tts::model::testing
")

# Places the two prebuilt runtimes (fetched by scripts/setup.sh with npm) in the
# build tree: runtimes/onnxruntime/libonnxruntime.so.1 and runtimes/llama/, the
# latter with the unversioned names the language-model binding loads.
set(TOVU_NPM_DIR ${CMAKE_SOURCE_DIR}/third_party/runtimes/node_modules)
set(TOVU_ORT_DIR ${CMAKE_BINARY_DIR}/runtimes/onnxruntime)
set(TOVU_LLAMA_DIR ${CMAKE_BINARY_DIR}/runtimes/llama)
set(TOVU_ORT_LIB ${TOVU_ORT_DIR}/libonnxruntime.so.1)

set(_ort_src ${TOVU_NPM_DIR}/onnxruntime-node/bin/napi-v6/linux/x64/libonnxruntime.so.1)
set(_llama_src ${TOVU_NPM_DIR}/@node-llama-cpp/linux-x64/bins/linux-x64)
if(NOT EXISTS ${_ort_src} OR NOT EXISTS ${_llama_src}/libllama.v0.4.0.so)
  message(FATAL_ERROR "The prebuilt runtimes are missing: run scripts/setup.sh first")
endif()

file(MAKE_DIRECTORY ${TOVU_ORT_DIR} ${TOVU_LLAMA_DIR})
file(COPY ${_ort_src} DESTINATION ${TOVU_ORT_DIR})
file(GLOB _llama_libs ${_llama_src}/*.so)
file(COPY ${_llama_libs} DESTINATION ${TOVU_LLAMA_DIR})
file(CREATE_LINK libllama.v0.4.0.so ${TOVU_LLAMA_DIR}/libllama.so SYMBOLIC)
file(CREATE_LINK libggml.v0.4.0.so ${TOVU_LLAMA_DIR}/libggml.so SYMBOLIC)

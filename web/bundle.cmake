# Writes the worker's whole code as one function of a classic script:
#   cmake -DOUT=korvix-worker.js -DPARTS="a.js|b.js" -DLIBARCHIVE="libarchive.js|libarchive.wasm|LICENSE" -P bundle.cmake
# A page opened from file:// may not start a worker from a file, so the page
# loads this script, and starts the worker from the function's own source
# text, through a Blob URL. For the same reason libarchive.js's WebAssembly
# cannot be fetched: it comes in the script, as hexadecimal digits.
set(text "// Made by the build: the converter, pako, fflate, libarchive.js and the worker's own code.\nfunction korvix_worker_main() {\n")
string(REPLACE "|" ";" parts "${PARTS}")
list(GET parts -1 worker)
list(REMOVE_AT parts -1)
foreach(part IN LISTS parts)
  file(READ ${part} content)
  string(APPEND text "${content}\n")
endforeach()

# libarchive.js's module is an ES module, which a classic script cannot hold:
# its export goes, and import.meta.url, which it reads only to find its
# WebAssembly beside it (the worker hands that over), becomes a plain URL.
string(REPLACE "|" ";" libarchive "${LIBARCHIVE}")
list(GET libarchive 0 glue)
list(GET libarchive 1 wasm)
list(GET libarchive 2 licence)
file(READ ${licence} content)
string(REPLACE "*/" "* /" content "${content}")
string(APPEND text "/* libarchive.js, which carries libarchive compiled to WebAssembly:\n${content}*/\n")
file(READ ${glue} content)
string(REPLACE "export default libarchive;" "" content "${content}")
string(REPLACE "import.meta.url" "\"file:///libarchive.js\"" content "${content}")
string(REPLACE "var libarchive = (" "const create_libarchive = (" content "${content}")
if(content MATCHES "import\\.meta|(^|\n)export " OR NOT content MATCHES "const create_libarchive = ")
  message(FATAL_ERROR "${glue} is not the module this script knows how to bundle")
endif()
string(APPEND text "${content}\n")
file(READ ${wasm} content HEX)
string(APPEND text "const LIBARCHIVE_WASM = \"${content}\";\n")

file(READ ${worker} content)
string(APPEND text "${content}\n}\n")
file(WRITE ${OUT} "${text}")

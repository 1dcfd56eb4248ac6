# Writes the worker's whole code as one function of a classic script:
#   cmake -DOUT=korvix-worker.js -DPARTS="a.js|b.js" -P bundle.cmake
# A page opened from file:// may not start a worker from a file, so the page
# loads this script, and starts the worker from the function's own source
# text, through a Blob URL.
set(text "// Made by the build: the converter, pako and fflate, and the worker's own code.\nfunction korvix_worker_main() {\n")
string(REPLACE "|" ";" parts "${PARTS}")
foreach(part IN LISTS parts)
  file(READ ${part} content)
  string(APPEND text "${content}\n")
endforeach()
string(APPEND text "}\n")
file(WRITE ${OUT} "${text}")

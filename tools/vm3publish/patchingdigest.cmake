# Writes OUTPUT, a header defining VM3_PATCHING_SOURCE_DIGEST: the SHA-256 of
# the patching library's sources (names and contents) below SOURCE_DIR. The
# cache of vm3publish keys its entries by it, so that any change to the
# generator makes them anew; build flags and sanitizers leave it as it is.
file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.cpp ${SOURCE_DIR}/*.h)
list(FILTER files EXCLUDE REGEX "^tool/")
list(SORT files)
set(listing "")
foreach(file ${files})
  file(SHA256 ${SOURCE_DIR}/${file} digest)
  string(APPEND listing "${file} ${digest}\n")
endforeach()
string(SHA256 digest "${listing}")
file(WRITE ${OUTPUT}.new "#define VM3_PATCHING_SOURCE_DIGEST \"${digest}\"\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUTPUT}.new ${OUTPUT})
file(REMOVE ${OUTPUT}.new)

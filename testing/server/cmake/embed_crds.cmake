# Writes OUTPUT, a C++ source holding the text of each CRD file in INPUTS (a ;-list) as a raw
# string, so the test server carries the deployed schemas and needs no repository at run time.
# Run as `cmake -DOUTPUT=... -DINPUTS=... -P embed_crds.cmake`.
set(entries "")
foreach(input IN LISTS INPUTS)
  file(READ "${input}" text)
  if(text MATCHES "\\)nodeos_crd\"")
    message(FATAL_ERROR "${input} holds the raw-string delimiter")
  endif()
  get_filename_component(file_name "${input}" NAME)
  string(APPEND entries "    {\"${file_name}\", R\"nodeos_crd(${text})nodeos_crd\"},\n")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated from deploy/crds by testing/server/cmake/embed_crds.cmake; do not edit.
#include \"embedded_crds.hpp\"

namespace testcluster {

namespace {
constexpr EmbeddedCrd crds[] = {
${entries}};
}  // namespace

std::span<const EmbeddedCrd> embedded_crds() { return crds; }

}  // namespace testcluster
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")

# vestrel_embed(<target> BASE <dir> FILES <files...> NAMESPACE <ns> FUNCTION <fn>)
# Generates a source file that holds each file's bytes under its path relative to BASE,
# and adds it to <target>. The generator runs again whenever one of the files changes.
function(vestrel_embed target)
  cmake_parse_arguments(E "" "BASE;NAMESPACE;FUNCTION" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${E_FUNCTION}_embedded.cpp)
  set(rel_files)
  foreach(f IN LISTS E_FILES)
    file(RELATIVE_PATH rel ${E_BASE} ${f})
    list(APPEND rel_files ${rel})
  endforeach()
  add_custom_command(
    OUTPUT ${out}
    COMMAND vestrel-embedgen ${out} ${E_NAMESPACE} ${E_FUNCTION} ${E_BASE} ${rel_files}
    DEPENDS vestrel-embedgen ${E_FILES}
    COMMENT "Embedding ${E_FUNCTION}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

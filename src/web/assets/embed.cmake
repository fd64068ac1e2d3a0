# Compiles files into a library: a generated source defines EmbeddedAssets() (pages_assets.h)
# with each file's path under `root` and its bytes. The source is made again when a file changes.
function(tollgate_embed_assets target root)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/pages_assets_data.cpp)
  set(inputs)
  foreach(name ${ARGN})
    list(APPEND inputs ${root}/${name})
  endforeach()
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DROOT=${root} "-DNAMES=${ARGN}" -DOUT=${out}
            -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed_run.cmake
    DEPENDS ${inputs} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed_run.cmake
    COMMENT "Embedding the error pages' files" VERBATIM)
  target_sources(${target} PRIVATE ${out})
  set_source_files_properties(${out} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

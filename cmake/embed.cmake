# drav_embed(<target> <symbol> <file>): compiles <file> into <target> as
#   extern "C" const unsigned char <symbol>[]; extern "C" const unsigned long <symbol>_size;
function(drav_embed target symbol file)
  get_filename_component(abs "${file}" ABSOLUTE)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.c")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DIN=${abs} -DOUT=${out} -DSYMBOL=${symbol}
            -P "${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake"
    DEPENDS "${abs}" "${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()

# The values that differ between the shipped program and test builds of it.
# UPDATE_FEED defaults to the DRAV_UPDATE_FEED setting.
function(drav_link_build_settings target)
  cmake_parse_arguments(ARG "" "DEFAULT_SERVER;UPDATE_FEED" "" ${ARGN})
  if(NOT DEFINED ARG_UPDATE_FEED)
    set(ARG_UPDATE_FEED "${DRAV_UPDATE_FEED}")
  endif()
  target_sources(${target} PRIVATE "${PROJECT_SOURCE_DIR}/src/lib/build_settings.cpp")
  target_compile_definitions(${target} PRIVATE
    DRAV_DEFAULT_SERVER="${ARG_DEFAULT_SERVER}"
    DRAV_UPDATE_FEED="${ARG_UPDATE_FEED}")
  target_link_libraries(${target} PRIVATE drav_lib)
endfunction()

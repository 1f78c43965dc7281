# veldr_fuzz_target(NAME SOURCE LIB...)
#
# One libFuzzer program, NAME, from SOURCE (a path below the calling folder)
# linked with the LIBs; it does nothing unless VELDR_FUZZ is on. The fuzz build
# has a folder of its own, configured with clang 14 (as ./run.sh test does):
#
#   cmake -S . -B build-fuzz -G Ninja -DVELDR_FUZZ=ON \
#         -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
#
# There every library is compiled with -fsanitize=fuzzer-no-link,address,
# undefined (top-level CMakeLists.txt) and each fuzz target with
# -fsanitize=fuzzer,address,undefined; `all` builds the fuzz targets and what
# they link, no tests, benches or tools.
#
# The program lands in build-fuzz/fuzz/. Its seed inputs are the files of
# seeds/NAME/ in the folder of SOURCE. Each target adds the line
# "NAME<tab>seeds folder" to build-fuzz/fuzz/targets.txt, the list that
# ./run.sh test runs. Like the tests, a target finds the shipped text files
# through VELDR_OUT_DIR.
set(VELDR_FUZZ_DIR ${CMAKE_BINARY_DIR}/fuzz)
set(VELDR_FUZZ_LIST ${VELDR_FUZZ_DIR}/targets.txt)
if(VELDR_FUZZ)
  file(MAKE_DIRECTORY ${VELDR_FUZZ_DIR})
  file(WRITE ${VELDR_FUZZ_LIST} "")
endif()

function(veldr_fuzz_target name source)
  if(NOT VELDR_FUZZ)
    return()
  endif()
  get_filename_component(src ${source} ABSOLUTE)
  get_filename_component(dir ${src} DIRECTORY)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE ${ARGN})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_compile_definitions(${name} PRIVATE
    VELDR_DATA_DIR="${CMAKE_SOURCE_DIR}/data" VELDR_OUT_DIR="${VELDR_OUT}")
  add_dependencies(${name} veldr_text_indexes)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VELDR_FUZZ_DIR}
                                           EXCLUDE_FROM_ALL OFF)
  file(APPEND ${VELDR_FUZZ_LIST} "${name}\t${dir}/seeds/${name}\n")
endfunction()

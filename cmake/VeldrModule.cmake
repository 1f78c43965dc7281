# veldr_module(NAME [DEPS lib...])
#
# One static library per module folder, built from the folder's *.cpp files,
# and one GoogleTest program from its tests/*.cpp files, registered with CTest.
# A folder that has no sources yet gives an interface library, so that other
# modules can already name it.
#
# Headers are included by module and name ("rt/err.h", "sql/parser.h"). Each
# module's include folder holds one link, named after the module folder, to
# that folder and nothing else, so a module sees the headers of the modules it
# links and no others.
function(veldr_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  get_filename_component(short ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(inc ${CMAKE_BINARY_DIR}/inc/${name})
  file(MAKE_DIRECTORY ${inc})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${inc}/${short} SYMBOLIC)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${inc})
    target_link_libraries(${name} PUBLIC ${M_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${inc})
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()

  # Each test file is its own program, so that work in progress in one file
  # never stops the others from building.
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  # Code shared by the test programs of a module (test doubles, fixtures)
  # lives in tests/support/ and is linked into each of them, never into the
  # module's library. The fuzz build has it too (fuzz targets may run the
  # module against its test doubles), without GoogleTest.
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  if(tests AND support)
    add_library(${name}_test_support STATIC ${support})
    target_link_libraries(${name}_test_support PUBLIC ${name})
    if(NOT VELDR_FUZZ)
      target_link_libraries(${name}_test_support PUBLIC GTest::gtest)
    endif()
    target_include_directories(${name}_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  endif()

  if(VELDR_FUZZ)
    return()  # the fuzz build has no tests
  endif()
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    set(exe ${name}_${stem})
    add_executable(${exe} ${t})
    target_link_libraries(${exe} PRIVATE ${name} GTest::gtest GTest::gtest_main GTest::gmock)
    if(support)
      target_link_libraries(${exe} PRIVATE ${name}_test_support)
    endif()
    target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    # Where the shipped files are: their sources, the output folder with the
    # compiled indexes, and the list of ids the code declares.
    target_compile_definitions(${exe} PRIVATE
      VELDR_DATA_DIR="${CMAKE_SOURCE_DIR}/data" VELDR_OUT_DIR="${VELDR_OUT}"
      VELDR_CODE_IDS="${VELDR_CODE_IDS}")
    add_dependencies(${exe} veldr_code_ids veldr_text_indexes)
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    gtest_discover_tests(${exe} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tests
                         DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
  endforeach()
endfunction()

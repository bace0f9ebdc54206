# The protocol tests: jsoncpp parses the JSON texts; a fixture definition file covers field
# kinds the catalogues do not use; the generator's manifest and a table of every generated
# struct drive the generic tests; the generator's validation has its own Python tests.
find_package(jsoncpp REQUIRED)
target_link_libraries(${test_target} PRIVATE JsonCpp::JsonCpp)
# The table covers the definition files of every layer (the store's among them), so the
# program links the layers that own their generated code.
target_link_libraries(${test_target} PRIVATE ${TAVRIN_LAYER_TARGETS})

tavrin_idl(${test_target} tests/protocol/fixture.idl)

get_property(idl_files GLOBAL PROPERTY TAVRIN_IDL_FILES)
list(REMOVE_DUPLICATES idl_files)
set(idl_sources "")
foreach(idl ${idl_files})
  list(APPEND idl_sources ${PROJECT_SOURCE_DIR}/${idl})
endforeach()
set(manifest ${CMAKE_CURRENT_BINARY_DIR}/protocol_manifest.json)
set(registry ${CMAKE_CURRENT_BINARY_DIR}/protocol_registry.cpp)
add_custom_command(
  OUTPUT ${manifest} ${registry}
  COMMAND ${TAVRIN_PYTHON} ${TAVRIN_IDLGEN} --root ${PROJECT_SOURCE_DIR}
          --manifest-out ${manifest} --registry ${registry} ${idl_files}
  DEPENDS ${idl_sources} ${TAVRIN_IDLGEN}
  COMMENT "Generating the manifest and the table of generated structs"
  VERBATIM)
target_sources(${test_target} PRIVATE ${registry})
target_compile_definitions(${test_target} PRIVATE TAVRIN_IDL_MANIFEST="${manifest}")

add_test(NAME IdlGenerator.Validation
         COMMAND ${TAVRIN_PYTHON} -B -m unittest discover -s ${PROJECT_SOURCE_DIR}/tests/tools
                 -p "*_test.py" -v)
set_tests_properties(IdlGenerator.Validation PROPERTIES LABELS protocol)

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
# The table, and its entries in one file per definition file (registry_<n>.cpp).
set(registry ${CMAKE_CURRENT_BINARY_DIR}/protocol_registry.cpp)
set(registry_parts "")
list(LENGTH idl_files idl_count)
math(EXPR last_idl "${idl_count} - 1")
foreach(index RANGE ${last_idl})
  list(APPEND registry_parts ${CMAKE_CURRENT_BINARY_DIR}/protocol_registry_${index}.cpp)
endforeach()
add_custom_command(
  OUTPUT ${manifest} ${registry} ${registry_parts}
  COMMAND ${TAVRIN_PYTHON} ${TAVRIN_IDLGEN} --root ${PROJECT_SOURCE_DIR}
          --manifest-out ${manifest} --registry ${registry} ${idl_files}
  DEPENDS ${idl_sources} ${TAVRIN_IDLGEN}
  COMMENT "Generating the manifest and the table of generated structs"
  VERBATIM)
target_sources(${test_target} PRIVATE ${registry} ${registry_parts})
# The table holds the structs of every layer's definition files (store's too).
target_link_libraries(${test_target} PRIVATE ${TAVRIN_LAYER_TARGETS})
target_compile_definitions(${test_target} PRIVATE TAVRIN_IDL_MANIFEST="${manifest}")

add_test(NAME IdlGenerator.Validation
         COMMAND ${TAVRIN_PYTHON} -B -m unittest discover -s ${PROJECT_SOURCE_DIR}/tests/tools
                 -p "*_test.py" -v)
set_tests_properties(IdlGenerator.Validation PROPERTIES LABELS protocol)

# The page whose worked example results_doc_test.cpp checks against the encoder.
target_compile_definitions(${test_target} PRIVATE TAVRIN_RESULTS_PAGE="${PROJECT_SOURCE_DIR}/docs/results.md")

# The readers take their keys from the table (common/config_key.h): ctest compiles a reader of a
# listed key, which must build, of a misspelt one, which the compiler must refuse naming the
# table, and of a key of another section. Syntax only, with the common layer's include directories.
set(key_reader ${PROJECT_SOURCE_DIR}/tests/common/unlisted_key/reader.cpp)
set(key_reader_includes "-I$<JOIN:$<TARGET_PROPERTY:tavrin_common,INTERFACE_INCLUDE_DIRECTORIES>,$<SEMICOLON>-I>")
add_test(NAME ConfigKeys.AListedKeyBuilds
         COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -DTAVRIN_LISTED ${key_reader_includes} ${key_reader}
         COMMAND_EXPAND_LISTS)
add_test(NAME ConfigKeys.AnUnlistedKeyDoesNotBuild
         COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only ${key_reader_includes} ${key_reader}
         COMMAND_EXPAND_LISTS)
set_tests_properties(ConfigKeys.AListedKeyBuilds ConfigKeys.AnUnlistedKeyDoesNotBuild PROPERTIES LABELS common)
# Passes only on the refusal that names the table, not on any other compile error.
set_tests_properties(ConfigKeys.AnUnlistedKeyDoesNotBuild PROPERTIES
                     PASS_REGULAR_EXPRESSION "keyNotListedInConfigKeysDef")
# A listed key looked up in an object of another section, and a section taken from an object
# that does not hold it: each refused naming the section check.
foreach(case OTHER_SECTION OTHER_PARENT)
  add_test(NAME ConfigKeys.AKeyOfAnotherSectionDoesNotBuild.${case}
           COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -DTAVRIN_${case} ${key_reader_includes} ${key_reader}
           COMMAND_EXPAND_LISTS)
  set_tests_properties(ConfigKeys.AKeyOfAnotherSectionDoesNotBuild.${case} PROPERTIES LABELS common
                       PASS_REGULAR_EXPRESSION "keyOfAnotherSection")
endforeach()

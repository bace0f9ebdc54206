# Structs generated from interface-definition files by tools/idlgen.py.
#
#   tavrin_idl(<target> <file.idl>...)
#
# Each file (a path from the source root) becomes ${PROJECT_BINARY_DIR}/generated/<path>.h, .cpp,
# _part2.cpp and _part3.cpp (a third of the definitions each); the sources are compiled into
# <target> and the header is included as "<path>.h". A file is generated again only when it, a
# file it imports or the generator changes (the generator writes the list of what it read to a
# depfile). Every file handed here is also recorded in the global
# property TAVRIN_IDL_FILES, which the protocol tests use for their manifest.

find_package(Python3 REQUIRED COMPONENTS Interpreter)
# Plain paths rather than the imported Python target, whose scope is the including directory.
set(TAVRIN_PYTHON ${Python3_EXECUTABLE} CACHE INTERNAL "")
set(TAVRIN_IDLGEN ${PROJECT_SOURCE_DIR}/tools/idlgen.py CACHE INTERNAL "")

function(tavrin_idl target)
  foreach(idl ${ARGN})
    string(REGEX REPLACE "\\.idl$" "" base ${idl})
    set(out ${PROJECT_BINARY_DIR}/generated/${base})
    add_custom_command(
      OUTPUT ${out}.h ${out}.cpp ${out}_part2.cpp ${out}_part3.cpp
      COMMAND ${TAVRIN_PYTHON} ${TAVRIN_IDLGEN} --root ${PROJECT_SOURCE_DIR}
              --out-dir ${PROJECT_BINARY_DIR}/generated --depfile ${out}.d ${idl}
      DEPENDS ${PROJECT_SOURCE_DIR}/${idl} ${TAVRIN_IDLGEN}
      DEPFILE ${out}.d
      COMMENT "Generating ${base}.h and .cpp"
      VERBATIM)
    target_sources(${target} PRIVATE ${out}.h ${out}.cpp ${out}_part2.cpp ${out}_part3.cpp)
    set_property(GLOBAL APPEND PROPERTY TAVRIN_IDL_FILES ${idl})
  endforeach()
endfunction()

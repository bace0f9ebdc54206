# The shared-library tests inspect the built `tavrin`, install the kit into a temporary prefix
# and build a user's project against that install at test time.
if(TARGET tavrin)
  include(GNUInstallDirs)
  add_dependencies(${test_target} tavrin)
  # A sanitized library needs its runtime in the programs that link it.
  set(user_flags "")
  if(TAVRIN_SANITIZE STREQUAL "address")
    set(user_flags "-fsanitize=address,undefined")
  elseif(TAVRIN_SANITIZE STREQUAL "thread")
    set(user_flags "-fsanitize=thread")
  endif()
  target_compile_definitions(${test_target} PRIVATE
    TAVRIN_SHARED_LIBRARY="$<TARGET_FILE:tavrin>"
    TAVRIN_BINARY_DIR="${PROJECT_BINARY_DIR}"
    TAVRIN_INSTALL_LIBDIR="${CMAKE_INSTALL_LIBDIR}"
    TAVRIN_VERSION="${PROJECT_VERSION}"
    TAVRIN_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
    TAVRIN_PUBLIC_INCLUDE_DIR="${PROJECT_SOURCE_DIR}/include"
    TAVRIN_USER_PROJECT_DIR="${CMAKE_CURRENT_LIST_DIR}/user_project"
    TAVRIN_USER_CXX_FLAGS="${user_flags}"
    TAVRIN_CMAKE_COMMAND="${CMAKE_COMMAND}"
    TAVRIN_CMAKE_GENERATOR="${CMAKE_GENERATOR}"
    TAVRIN_CXX_COMPILER="${CMAKE_CXX_COMPILER}")
  target_link_libraries(${test_target} PRIVATE ${CMAKE_DL_LIBS})
endif()

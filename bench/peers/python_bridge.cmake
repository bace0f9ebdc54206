# The bridge benchmark embeds Debian's interpreter and compiles the module's class bindings in
# (an embedded module in place of the extension), so it needs what the module needs.
if(TARGET _tavrin_analyser)
  set(PYBIND11_NOPYTHON ON)
  find_package(pybind11 2.10 CONFIG REQUIRED)
  target_sources(bench_python_bridge PRIVATE ${PROJECT_SOURCE_DIR}/python/value_types.cpp
                                             ${PROJECT_SOURCE_DIR}/python/strategy_analyzer.cpp
                                             ${PROJECT_SOURCE_DIR}/python/strategy_api.cpp
                                             ${PROJECT_SOURCE_DIR}/python/run_end.cpp)
  target_include_directories(bench_python_bridge SYSTEM PRIVATE ${TAVRIN_MODULE_PYTHON_INCLUDE})
  target_link_libraries(bench_python_bridge PRIVATE pybind11::headers ${TAVRIN_MODULE_PYTHON_LIBRARY})
else()
  message(STATUS "bench_python_bridge: the Python module is not built here, benchmark left out")
  set_target_properties(bench_python_bridge PROPERTIES EXCLUDE_FROM_ALL ON)
endif()

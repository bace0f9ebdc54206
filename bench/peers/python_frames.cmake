# The frames benchmark embeds Debian's interpreter (with Debian's python3-pandas, the peer) and
# compiles the module's frame and bar bindings in (an embedded module in place of the extension),
# so it needs what the module needs.
if(TARGET _tavrin_analyser)
  set(PYBIND11_NOPYTHON ON)
  find_package(pybind11 2.10 CONFIG REQUIRED)
  target_sources(bench_python_frames PRIVATE ${PROJECT_SOURCE_DIR}/python/value_types.cpp
                                             ${PROJECT_SOURCE_DIR}/python/data_frames.cpp
                                             ${PROJECT_SOURCE_DIR}/python/data_bars.cpp)
  target_include_directories(bench_python_frames SYSTEM PRIVATE ${TAVRIN_MODULE_PYTHON_INCLUDE})
  target_link_libraries(bench_python_frames PRIVATE pybind11::headers ${TAVRIN_MODULE_PYTHON_LIBRARY})
else()
  message(STATUS "bench_python_frames: the Python module is not built here, benchmark left out")
  set_target_properties(bench_python_frames PROPERTIES EXCLUDE_FROM_ALL ON)
endif()

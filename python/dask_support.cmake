# The host pieces behind tonelut.dask: equalize counted block by block,
# kahost's curve arguments, TBB's thread bound.
pybind11_add_module(tonelut_dask_support MODULE NO_EXTRAS src/dask_support.cpp)
set_target_properties(tonelut_dask_support PROPERTIES
  OUTPUT_NAME _dask_support
  LIBRARY_OUTPUT_DIRECTORY ${package_dir})
target_link_libraries(tonelut_dask_support PRIVATE kahost_files TBB::tbb tonelut_warnings)

if(TONELUT_BUILD_TESTS)
  # Cluster tests start their own local clusters and stop them, each within
  # a bound of its own; this is the bound of the whole file.
  add_test(NAME python.dask
    COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_dask.py)
  set_tests_properties(python.dask PROPERTIES
    TIMEOUT 600
    ENVIRONMENT "PYTHONPATH=${TONELUT_PYTHON_DIR};PYTHONDONTWRITEBYTECODE=1")
endif()

# tonelut.dask and python -m tonelut, and the host pieces behind them:
# equalize counted block by block, kahost's curve arguments, TBB's thread
# bound.
pybind11_add_module(tonelut_dask_support MODULE NO_EXTRAS native/dask_support.cpp)
set_target_properties(tonelut_dask_support PROPERTIES
  OUTPUT_NAME _dask_support
  LIBRARY_OUTPUT_DIRECTORY ${package_dir}
  INSTALL_RPATH "$ORIGIN")
target_link_libraries(tonelut_dask_support PRIVATE kahost_curves TBB::tbb tonelut_warnings)
add_dependencies(tonelut_python tonelut_dask_support)

set(dask_package_files dask.py __main__.py _map_output.py _map_watch.py)
foreach(file IN LISTS dask_package_files)
  configure_file(tonelut/${file} ${package_dir}/${file} COPYONLY)
endforeach()

foreach(cluster_test IN ITEMS python.test_dask python.test_map_command)
  if(TEST ${cluster_test})
    # Its cluster tests bound themselves; this bounds the whole file.
    set_tests_properties(${cluster_test} PROPERTIES TIMEOUT 600)
  endif()
endforeach()

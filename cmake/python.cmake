# The Python package's extension module, and the command-line tools for the
# wheel's scripts directory. pip builds this through scikit-build-core, which
# installs the component "python" only.
find_package(Python 3.9 REQUIRED COMPONENTS Interpreter Development.Module)
find_package(nanobind CONFIG REQUIRED)

# The static libraries end up in a shared module.
set_property(TARGET tickio texts tick_columns arrow_c_export chart PROPERTY POSITION_INDEPENDENT_CODE ON)

nanobind_add_module(_tickfile NB_STATIC "${PROJECT_SOURCE_DIR}/python/tickfile/_tickfile.cpp")
target_link_libraries(_tickfile PRIVATE tick_columns arrow_c_export chart tickdump_settings)
# The package's version, the project's: read from the installed metadata it
# cost every import of the package a fifth of its time.
target_compile_definitions(_tickfile PRIVATE TICKFILE_VERSION="${PROJECT_VERSION}")

if(DEFINED SKBUILD_SCRIPTS_DIR)
  set(tickdump_python_scripts "${SKBUILD_SCRIPTS_DIR}")
else()
  set(tickdump_python_scripts "${CMAKE_INSTALL_BINDIR}")
endif()
install(TARGETS _tickfile LIBRARY DESTINATION tickfile COMPONENT python)
install(TARGETS tickcat tickgen RUNTIME DESTINATION "${tickdump_python_scripts}" COMPONENT python)

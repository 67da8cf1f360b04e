# The Python package as a wheel (pure Python, py3-none-any), built by
# Debian's setuptools from a copy of python/ (a build leaves its files
# beside the sources): fieldlink_python_wheel(DIR) writes it into DIR, as
# target fieldlink_wheel, and sets FIELDLINK_WHEEL to its path. The Windows
# bundle ships it; natively it is what pip installs offline
# (docs/hosting.md). setuptools' notices of its beta pyproject support and
# of byte-compiling left off are kept out of the build's output.
set(FIELDLINK_SYSTEM_PYTHON /usr/bin/python3 CACHE FILEPATH
    "Debian's interpreter, with Debian's setuptools and wheel")

function(fieldlink_python_wheel dir)
  set(_wheel "${dir}/fieldlink-${PROJECT_VERSION}-py3-none-any.whl")
  set(_copy "${PROJECT_BINARY_DIR}/python-source")
  file(GLOB _python_sources "${PROJECT_SOURCE_DIR}/python/*.*" "${PROJECT_SOURCE_DIR}/python/fieldlink/*")
  add_custom_command(OUTPUT "${_wheel}"
    COMMAND "${CMAKE_COMMAND}" -E rm -rf "${_copy}"
    COMMAND "${CMAKE_COMMAND}" -E copy_directory "${PROJECT_SOURCE_DIR}/python" "${_copy}"
    # The licence travels with the package (setuptools puts a LICENSE
    # beside pyproject.toml into the wheel's metadata).
    COMMAND "${CMAKE_COMMAND}" -E copy "${PROJECT_SOURCE_DIR}/LICENSE" "${_copy}/LICENSE"
    COMMAND "${CMAKE_COMMAND}" -E chdir "${_copy}"
            "${CMAKE_COMMAND}" -E env --unset=PYTHONDONTWRITEBYTECODE PYTHONWARNINGS=ignore
            "${FIELDLINK_SYSTEM_PYTHON}" -c
            "import sys; from setuptools import build_meta; build_meta.build_wheel(sys.argv[1])"
            "${dir}"
    DEPENDS ${_python_sources} "${PROJECT_SOURCE_DIR}/LICENSE"
    COMMENT "the Python package's wheel" VERBATIM)
  add_custom_target(fieldlink_wheel ALL DEPENDS "${_wheel}")
  set(FIELDLINK_WHEEL "${_wheel}" PARENT_SCOPE)
endfunction()

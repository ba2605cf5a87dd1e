# Arrow C++ (with Parquet) from the pyarrow wheel: headers, libarrow.so.2600
# and libparquet.so.2600 ship inside it, with no CMake package config. The
# target velmor_arrow carries the include directory (as SYSTEM, so Arrow's own
# warnings stay out of ours) and both libraries by full path.

set(VELMOR_PYARROW_MAJOR 26)
set(_velmor_pyarrow_hint "pip install \"pyarrow==${VELMOR_PYARROW_MAJOR}.*\"")

execute_process(
  COMMAND "${Python_EXECUTABLE}" -c
          "import pyarrow as pa; print(pa.__version__); print(pa.get_include()); print(pa.get_library_dirs()[0])"
  RESULT_VARIABLE _velmor_pyarrow_rc
  OUTPUT_VARIABLE _velmor_pyarrow_out
  ERROR_VARIABLE _velmor_pyarrow_err
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _velmor_pyarrow_rc EQUAL 0)
  message(FATAL_ERROR
    "Arrow C++ comes from the pyarrow wheel, but ${Python_EXECUTABLE} cannot import pyarrow. "
    "Install it with: ${_velmor_pyarrow_hint}\n${_velmor_pyarrow_err}")
endif()
string(REPLACE "\n" ";" _velmor_pyarrow_lines "${_velmor_pyarrow_out}")
list(LENGTH _velmor_pyarrow_lines _velmor_pyarrow_count)
if(NOT _velmor_pyarrow_count EQUAL 3)
  message(FATAL_ERROR "unexpected answer from pyarrow: '${_velmor_pyarrow_out}'. Reinstall it: ${_velmor_pyarrow_hint}")
endif()
list(GET _velmor_pyarrow_lines 0 VELMOR_PYARROW_VERSION)
list(GET _velmor_pyarrow_lines 1 VELMOR_ARROW_INCLUDE_DIR)
list(GET _velmor_pyarrow_lines 2 VELMOR_ARROW_LIBRARY_DIR)
string(REGEX MATCH "^[0-9]+" _velmor_pyarrow_major "${VELMOR_PYARROW_VERSION}")
if(NOT _velmor_pyarrow_major STREQUAL "${VELMOR_PYARROW_MAJOR}")
  message(FATAL_ERROR
    "pyarrow ${VELMOR_PYARROW_VERSION} is installed; Velmor builds against Arrow C++ ${VELMOR_PYARROW_MAJOR}. "
    "Install it with: ${_velmor_pyarrow_hint}")
endif()

# By full file name in the wheel's directory only: the wheel ships no
# unversioned symlinks, and a system Arrow of another version must not win.
# The cache entries are dropped first so that a switch of interpreter (a new
# venv) finds the libraries of the pyarrow it now has.
unset(VELMOR_ARROW_LIBRARY CACHE)
unset(VELMOR_PARQUET_LIBRARY CACHE)
find_library(VELMOR_ARROW_LIBRARY NAMES libarrow.so.${VELMOR_PYARROW_MAJOR}00
             PATHS "${VELMOR_ARROW_LIBRARY_DIR}" NO_DEFAULT_PATH)
find_library(VELMOR_PARQUET_LIBRARY NAMES libparquet.so.${VELMOR_PYARROW_MAJOR}00
             PATHS "${VELMOR_ARROW_LIBRARY_DIR}" NO_DEFAULT_PATH)
if(NOT VELMOR_ARROW_LIBRARY OR NOT VELMOR_PARQUET_LIBRARY)
  message(FATAL_ERROR
    "pyarrow ${VELMOR_PYARROW_VERSION} at ${VELMOR_ARROW_LIBRARY_DIR} lacks libarrow.so.${VELMOR_PYARROW_MAJOR}00 "
    "or libparquet.so.${VELMOR_PYARROW_MAJOR}00. Reinstall it: ${_velmor_pyarrow_hint}")
endif()

add_library(velmor_arrow INTERFACE)
target_include_directories(velmor_arrow SYSTEM INTERFACE "${VELMOR_ARROW_INCLUDE_DIR}")
target_link_libraries(velmor_arrow INTERFACE "${VELMOR_PARQUET_LIBRARY}" "${VELMOR_ARROW_LIBRARY}")

# A small builder program must compile, link and run against the wheel (its
# headers need C++20 and the new C++ ABI); failing here beats failing in the
# middle of the build or at import time.
include(CheckCXXSourceRuns)
set(CMAKE_REQUIRED_INCLUDES "${VELMOR_ARROW_INCLUDE_DIR}")
set(CMAKE_REQUIRED_LIBRARIES "${VELMOR_PARQUET_LIBRARY};${VELMOR_ARROW_LIBRARY}")
set(CMAKE_REQUIRED_LINK_OPTIONS "-Wl,-rpath,${VELMOR_ARROW_LIBRARY_DIR}")
set(CMAKE_REQUIRED_QUIET ON)
unset(VELMOR_ARROW_BUILDER_RUNS CACHE)
check_cxx_source_runs([=[
#include <arrow/api.h>
#include <parquet/properties.h>
int main() {
  arrow::Int64Builder builder;
  if (!builder.Append(7).ok() || !builder.AppendNull().ok()) return 1;
  auto array = builder.Finish();
  if (!array.ok() || (*array)->length() != 2 || (*array)->null_count() != 1) return 2;
  auto properties = parquet::WriterProperties::Builder().compression(parquet::Compression::SNAPPY)->build();
  return properties ? 0 : 3;
}
]=] VELMOR_ARROW_BUILDER_RUNS)
unset(CMAKE_REQUIRED_INCLUDES)
unset(CMAKE_REQUIRED_LIBRARIES)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
unset(CMAKE_REQUIRED_QUIET)
if(NOT VELMOR_ARROW_BUILDER_RUNS)
  message(FATAL_ERROR
    "a test program built against pyarrow ${VELMOR_PYARROW_VERSION} (${VELMOR_ARROW_LIBRARY_DIR}) did not run; "
    "see CMakeFiles/CMakeConfigureLog.yaml. Reinstall it: ${_velmor_pyarrow_hint}")
endif()
message(STATUS "Arrow C++ from pyarrow ${VELMOR_PYARROW_VERSION}: ${VELMOR_ARROW_LIBRARY_DIR}")

# The Debian packages a build needs, checked before anything else so that a
# missing one fails in the first second with the line that installs them all
# (README.md shows the same line). Each entry: package, then a header or
# source file it provides.
set(VELMOR_APT_LINE
    "sudo apt-get install -y build-essential python3-dev zlib1g-dev libzstd-dev libssl-dev libcurl4-openssl-dev libtomlplusplus-dev libidn2-dev librust-blake3-dev")

set(_velmor_missing "")
foreach(_pair IN ITEMS
        "zlib1g-dev|zlib.h" "libzstd-dev|zstd.h" "libssl-dev|openssl/evp.h"
        "libcurl4-openssl-dev|curl/curl.h" "libtomlplusplus-dev|toml++/toml.h" "libidn2-dev|idn2.h")
  string(REPLACE "|" ";" _pair "${_pair}")
  list(GET _pair 0 _package)
  list(GET _pair 1 _header)
  string(MAKE_C_IDENTIFIER "VELMOR_HAS_${_header}" _var)
  find_path(${_var} ${_header})
  if(NOT ${_var})
    list(APPEND _velmor_missing ${_package})
    unset(${_var} CACHE)  # looked for again on the next configure
  endif()
endforeach()
file(GLOB _velmor_blake3 /usr/share/cargo/registry/blake3-*/c/blake3.c)
if(NOT _velmor_blake3)
  list(APPEND _velmor_missing librust-blake3-dev)
endif()
if(_velmor_missing)
  list(JOIN _velmor_missing " " _velmor_missing_text)
  message(FATAL_ERROR
    "Velmor needs Debian packages that are not installed (${_velmor_missing_text}). Install them with:\n"
    "  ${VELMOR_APT_LINE}\n")
endif()

# Turns the manual page source (scdoc) into the gzipped page that is installed. Run as a script:
#   cmake -DSCDOC=<scdoc> -DGZIP=<gzip> -DVERSION=<x.y.z> -DIN=<page.scd> -DOUT=<page.1.gz>
#         -P BuildManPage.cmake
# "@VERSION@" in the source becomes the program's version. The page is gzipped without a name
# or time stamp, so the same source always gives the same file.
cmake_policy(VERSION 3.25)
file(READ "${IN}" _text)
string(REPLACE "@VERSION@" "${VERSION}" _text "${_text}")
get_filename_component(_dir "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${_dir}")
string(REGEX REPLACE "\\.gz$" "" _page "${OUT}")
file(WRITE "${_page}.scd" "${_text}")
execute_process(COMMAND "${SCDOC}" INPUT_FILE "${_page}.scd" OUTPUT_FILE "${_page}"
                RESULT_VARIABLE _rc ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "scdoc failed on ${IN}: ${_err}")
endif()
execute_process(COMMAND "${GZIP}" -9nf "${_page}" RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${_page}")
endif()

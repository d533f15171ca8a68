# Installs the library's headers; run by `cmake --install` (see qzvInstall.cmake), which sets
#   QZV_SOURCE_DIR   the src folder
#   QZV_FOLDERS      the library folders under it, separated by "|"
#   QZV_PUBLIC       the interface headers, as folder/name.h, separated by "|"
#   QZV_DESTINATION  the include folder (the prefix's include/qzvWebSockets)
# The interface headers go to QZV_DESTINATION; every header of the library folders that they
# include, directly or through one another, goes to QZV_DESTINATION/detail. Headers are found
# by bare file name, as the sources include them.
cmake_policy(VERSION 3.25)
string(REPLACE "|" ";" _folders "${QZV_FOLDERS}")
string(REPLACE "|" ";" _public "${QZV_PUBLIC}")

set(_known "")
foreach(_folder IN LISTS _folders)
  file(GLOB _headers "${QZV_SOURCE_DIR}/${_folder}/*.h")
  foreach(_h IN LISTS _headers)
    get_filename_component(_name "${_h}" NAME)
    set(_path_${_name} "${_h}")
    list(APPEND _known "${_name}")
  endforeach()
endforeach()

set(_public_files "")
set(_public_names "")
foreach(_p IN LISTS _public)
  if(NOT EXISTS "${QZV_SOURCE_DIR}/${_p}")
    message(FATAL_ERROR "interface header ${_p} does not exist (cmake/qzvInstall.cmake lists it)")
  endif()
  get_filename_component(_name "${_p}" NAME)
  list(APPEND _public_files "${QZV_SOURCE_DIR}/${_p}")
  list(APPEND _public_names "${_name}")
endforeach()

set(_queue ${_public_files})
set(_seen ${_public_names})
set(_detail_files "")
while(_queue)
  list(POP_FRONT _queue _file)
  file(STRINGS "${_file}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]+[\">]")
  foreach(_line IN LISTS _lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*" "\\1" _name "${_line}")
    if(NOT _name IN_LIST _known OR _name IN_LIST _seen)
      continue()
    endif()
    list(APPEND _seen "${_name}")
    list(APPEND _detail_files "${_path_${_name}}")
    list(APPEND _queue "${_path_${_name}}")
  endforeach()
endwhile()

set(_mode PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL DESTINATION "${QZV_DESTINATION}" TYPE FILE ${_mode} FILES ${_public_files})
if(_detail_files)
  file(INSTALL DESTINATION "${QZV_DESTINATION}/detail" TYPE FILE ${_mode} FILES ${_detail_files})
endif()

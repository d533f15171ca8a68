# Writes a C++ source holding the bytes of some files, so the program needs none of them at run
# time. Run as a script:
#   cmake -DOUT=<file.cpp> -DFILES=<file|file|...> -P EmbedResources.cmake
# The source defines qzv::kEmbeddedResources (file name without folder, bytes, size) and
# qzv::kEmbeddedResourceCount, declared in qzvWebSocket_Server_Pages.h.
string(REPLACE "|" ";" _files "${FILES}")
set(_body "")
set(_table "")
set(_i 0)
foreach(_f IN LISTS _files)
  get_filename_component(_name "${_f}" NAME)
  file(READ "${_f}" _hex HEX)
  string(LENGTH "${_hex}" _len)
  math(EXPR _size "${_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  # One line for each line of the file.
  string(REPLACE "0x0a," "0x0a,\n    " _bytes "${_bytes}")
  string(APPEND _body "const unsigned char kResource${_i}[] = {\n    ${_bytes}0x00};\n")
  string(APPEND _table "    {\"${_name}\", kResource${_i}, ${_size}},\n")
  math(EXPR _i "${_i} + 1")
endforeach()
set(_text "// Generated from the files of resources/ by cmake/EmbedResources.cmake; do not edit.\n")
string(APPEND _text "#include \"qzvWebSocket_Server_Pages.h\"\n\nnamespace qzv {\nnamespace {\n")
string(APPEND _text "${_body}}  // namespace\n\n")
string(APPEND _text "const TqzvWSEmbeddedResource kEmbeddedResources[] = {\n${_table}};\n")
string(APPEND _text "const size_t kEmbeddedResourceCount = ${_i};\n\n}  // namespace qzv\n")
# Written only when it changed, so an unchanged resource set recompiles nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" _old)
  if(_old STREQUAL _text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${_text}")

# Writes status_page.cpp: the bytes of the status page's HTML as an array in the template.
#   cmake -DINPUT=status_page.html -DTEMPLATE=status_page.cpp.in -DOUTPUT=status_page.cpp -P status_page.cmake
foreach(var INPUT TEMPLATE OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "status_page.cmake: ${var} is not set")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Sixteen bytes a line keeps the generated file readable in a diff or a debugger.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" STATUS_PAGE_BYTES "${bytes}")
if(NOT STATUS_PAGE_BYTES STREQUAL "" AND NOT STATUS_PAGE_BYTES MATCHES "\n$")
  string(APPEND STATUS_PAGE_BYTES "\n")
endif()
# configure_file writes only when the text changed, so an unchanged page recompiles nothing.
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)

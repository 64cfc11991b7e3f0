cmake_minimum_required(VERSION 3.25)
# Fails when a file of a room includes a header of a room it may not use (see
# docs/architecture.md): run as a step of the room's build, so an upward include fails the
# build rather than a review.
#   -DROOM=<room> -DALLOWED=<room;room;...> -DFILES=<file;file;...> -DSTAMP=<file>
# A room is the folder of a header under src/ ("bridge/admission", "net"); a header right in
# src/ ("error.hpp", "log.hpp") belongs to the ground floor, room "base".
set(failures "")
foreach(file IN LISTS FILES)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" header "${line}")
    get_filename_component(room "${header}" DIRECTORY)
    if(room STREQUAL "")
      set(room "base")
    endif()
    if(NOT room STREQUAL ROOM AND NOT room IN_LIST ALLOWED)
      string(APPEND failures "\n  ${file}: \"${header}\" (room ${room})")
    endif()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "room ${ROOM} may use only ${ALLOWED}; these includes reach elsewhere:"
    "${failures}")
endif()
file(TOUCH "${STAMP}")

# The library is built room by room: one static library per folder of src/, each linked only
# to the rooms it may use, and each room's includes checked as a step of its build
# (check_includes.cmake). docs/architecture.md holds the table this mirrors.
#
# tavrik_room(<room> SOURCES <file>... USES <room>... [LIBRARIES <target>...])
# <room> is the folder under src/ ("bridge/admission"), or "base" for the files right in src/.
# Headers are the room's *.hpp (found at configure time); *_test.cpp files belong to the
# checks, which may include anything.
function(tavrik_room room)
  cmake_parse_arguments(ARG "" "" "SOURCES;USES;LIBRARIES" ${ARGN})
  string(REPLACE "/" "_" target "tavrik_${room}")
  if(room STREQUAL "base")
    file(GLOB headers CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/*.hpp")
  else()
    file(GLOB headers CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/${room}/*.hpp")
  endif()
  set(sources "")
  foreach(source IN LISTS ARG_SOURCES)
    if(IS_ABSOLUTE "${source}")
      list(APPEND sources "${source}")
    else()
      list(APPEND sources "${PROJECT_SOURCE_DIR}/${source}")
    endif()
  endforeach()
  list(FILTER sources EXCLUDE REGEX "/generated/")
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/rooms/${target}.checked")
  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND ${CMAKE_COMMAND} "-DROOM=${room}" "-DALLOWED=${ARG_USES}"
      "-DFILES=${sources};${headers}" "-DSTAMP=${stamp}"
      -P "${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake"
    DEPENDS ${sources} ${headers} "${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake"
    COMMENT "Checking the includes of room ${room}"
    VERBATIM)
  add_custom_target(${target}_includes DEPENDS "${stamp}")

  add_library(${target} STATIC ${ARG_SOURCES})
  add_dependencies(${target} ${target}_includes)
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  set(lower "")
  foreach(used IN LISTS ARG_USES)
    string(REPLACE "/" "_" used_target "tavrik_${used}")
    list(APPEND lower ${used_target})
  endforeach()
  target_link_libraries(${target} PUBLIC ${lower} ${ARG_LIBRARIES} PRIVATE tavrik_warnings)
endfunction()

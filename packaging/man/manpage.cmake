# Writes one program's gzipped man page from its --help and --version:
#   cmake -DPROGRAM=path -DNAME=text -DINCLUDE=file.h2m -DTIDY=tidy.sed -DOUTPUT=x.1.gz -P manpage.cmake
foreach(var PROGRAM NAME INCLUDE TIDY OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "manpage.cmake needs -D${var}=...")
  endif()
endforeach()
find_program(HELP2MAN help2man REQUIRED)
find_program(SED sed REQUIRED)
find_program(GZIP gzip REQUIRED)

# help2man reads the help through a pipe, in UTF-8 so the help's arrows and dashes survive;
# gzip -n leaves the name and time out, so the same page compresses to the same bytes.
execute_process(
  COMMAND ${HELP2MAN} --no-info --locale=C.UTF-8 "--name=${NAME}" "--include=${INCLUDE}" ${PROGRAM}
  COMMAND ${SED} -f ${TIDY}
  COMMAND ${GZIP} -9 -n
  OUTPUT_FILE ${OUTPUT}.tmp
  RESULTS_VARIABLE results)
foreach(result IN LISTS results)
  if(NOT result EQUAL 0)
    file(REMOVE ${OUTPUT}.tmp)
    message(FATAL_ERROR "writing the man page of ${PROGRAM} failed: ${results}")
  endif()
endforeach()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})

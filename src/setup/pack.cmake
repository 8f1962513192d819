# Makes setup.exe: the installer's program image, then the icon file, the main
# program as one gzip stream, the engine archive (already a gzip stream) and the
# trailer that payload_layout.hpp describes.
#   cmake -DSTUB=... -DICON=... -DPROGRAM=... -DENGINE=... -DOUT=... -P pack.cmake
cmake_minimum_required(VERSION 3.25)
foreach(input STUB ICON PROGRAM ENGINE)
  if(NOT EXISTS "${${input}}")
    message(FATAL_ERROR "pack.cmake: ${input} '${${input}}' does not exist")
  endif()
endforeach()

set(gz "${OUT}.program.gz")
# -n leaves the name and time out of the stream, so equal programs pack equally.
execute_process(COMMAND gzip -9 -n -c "${PROGRAM}" OUTPUT_FILE "${gz}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "pack.cmake: gzip failed")
endif()

function(digits18 value out)
  string(LENGTH "${value}" length)
  math(EXPR pad "18 - ${length}")
  string(REPEAT "0" ${pad} zeros)
  set(${out} "${zeros}${value}" PARENT_SCOPE)
endfunction()
file(SIZE "${ICON}" icon_size)
file(SIZE "${gz}" gz_size)
file(SIZE "${ENGINE}" engine_size)
digits18(${icon_size} icon_digits)
digits18(${gz_size} gz_digits)
digits18(${engine_size} engine_digits)

execute_process(COMMAND ${CMAKE_COMMAND} -E cat "${STUB}" "${ICON}" "${gz}" "${ENGINE}"
                OUTPUT_FILE "${OUT}.tmp" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "pack.cmake: cannot write ${OUT}")
endif()
file(APPEND "${OUT}.tmp" "BRWKSETUP2 ${icon_digits} ${gz_digits} ${engine_digits}")
file(REMOVE "${gz}")
file(RENAME "${OUT}.tmp" "${OUT}")

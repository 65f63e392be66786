# Renders the program's SVG icon into a macOS icon file: every size of an
# iconset, drawn by rsvg-convert, packed by iconutil.
#   cmake -DSVG=in.svg -DICNS=out.icns -DRSVG_CONVERT=... -DICONUTIL=... -P make_icns.cmake
get_filename_component(name ${ICNS} NAME_WE)
get_filename_component(dir ${ICNS} DIRECTORY)
set(iconset ${dir}/${name}.iconset)
file(REMOVE_RECURSE ${iconset})
file(MAKE_DIRECTORY ${iconset})
foreach(size 16 32 128 256 512)
  math(EXPR double "${size} * 2")
  execute_process(COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${iconset}/icon_${size}x${size}.png ${SVG}
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${RSVG_CONVERT} -w ${double} -h ${double} -o ${iconset}/icon_${size}x${size}@2x.png ${SVG}
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
execute_process(COMMAND ${ICONUTIL} --convert icns --output ${ICNS} ${iconset} COMMAND_ERROR_IS_FATAL ANY)

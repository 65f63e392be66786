# Writes OUTPUT, a C++ file defining one std::string_view per file of NAMES
# in DIR ("dashboard.html" becomes DASHBOARD_HTML), so the server carries its
# page and needs no files at run time.
#   cmake -DDIR=... -DNAMES=a.html,b.js -DOUTPUT=... -P embed_assets.cmake
set(text "// Generated from src/server/dashboard by embed_assets.cmake.\n")
string(APPEND text "#include \"server/dashboard_assets.h\"\n\n")
string(REPLACE "," ";" NAMES "${NAMES}")
foreach(name IN LISTS NAMES)
  file(READ "${DIR}/${name}" content)
  string(FIND "${content}" ")qm_asset\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${name} contains the text that ends the embedded string")
  endif()
  get_filename_component(base "${name}" NAME)
  string(TOUPPER "${base}" symbol)
  string(REPLACE "." "_" symbol "${symbol}")
  string(APPEND text "extern const std::string_view ${symbol} = R\"qm_asset(${content})qm_asset\";\n")
endforeach()
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)

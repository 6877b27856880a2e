# cmake -DIN=http/x.proto -DOUT=v1/x.proto -DVERSION=v1 -P version_proto.cmake
#
# Copies one unversioned data-plane schema into the package of VERSION: the
# package line and the imports of sibling schemas change, the leading comment
# is replaced by a note on where the file comes from; nothing else changes.

file(READ ${IN} text)
set(from_package "package halvorn.corvane.tessaro.http;")
string(FIND "${text}" "${from_package}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${IN}: no line \"${from_package}\"")
endif()
string(FIND "${text}" "syntax = " syntax_at)
if(syntax_at EQUAL -1)
  message(FATAL_ERROR "${IN}: no syntax line")
endif()
string(SUBSTRING "${text}" ${syntax_at} -1 text)
string(REPLACE "${from_package}" "package halvorn.corvane.tessaro.${VERSION};" text "${text}")
string(REPLACE "import \"emulator/server/api/http/" "import \"emulator/server/api/${VERSION}/" text "${text}")
get_filename_component(name ${IN} NAME)
file(WRITE ${OUT}
     "// Generated from emulator/server/api/http/${name} for API version ${VERSION}; edit that file.\n\n${text}")

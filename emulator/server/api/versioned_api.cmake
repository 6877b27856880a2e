# The versioned data-plane packages are copies of the unversioned schema under
# another protocol package, made at build time so they cannot drift from it:
#
#   tessaro_versioned_api(NAME target VERSION v1)
#
# writes emulator/server/api/<VERSION>/*.proto into the build tree (package
# halvorn.corvane.tessaro.<VERSION>, imports pointing into the same version)
# and compiles them with their gRPC services. The error-detail schema of the
# unversioned package has no versioned copy.

set(TESSARO_VERSIONED_API_DIR ${CMAKE_CURRENT_LIST_DIR})

function(tessaro_versioned_api)
  cmake_parse_arguments(ARG "" "NAME;VERSION" "" ${ARGN})
  set(src_dir ${TESSARO_VERSIONED_API_DIR}/http)
  set(out_dir ${CMAKE_BINARY_DIR}/emulator/server/api/${ARG_VERSION})
  set(protos)
  foreach(f graphql_error connector_service graphql_service)
    set(out ${out_dir}/${f}.proto)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DIN=${src_dir}/${f}.proto -DOUT=${out} -DVERSION=${ARG_VERSION}
              -P ${TESSARO_VERSIONED_API_DIR}/version_proto.cmake
      DEPENDS ${src_dir}/${f}.proto ${TESSARO_VERSIONED_API_DIR}/version_proto.cmake
      COMMENT "versioning ${f}.proto as ${ARG_VERSION}"
      VERBATIM)
    list(APPEND protos ${out})
  endforeach()
  tessaro_proto(${ARG_NAME} GRPC ROOT ${CMAKE_BINARY_DIR} PROTOS ${protos} DEPS rpc)
endfunction()

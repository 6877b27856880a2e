# Build helpers shared by every folder.
#
#   tessaro_library(NAME SRCS ... [DEPS ...] [PRIVATE_DEPS ...])
#     DEPS are what the package's headers need (its users get them too);
#     PRIVATE_DEPS are needed by its sources only.
#   tessaro_test(AREA area SRCS ... [DEPS ...] [LABEL unit|pg|e2e|pgvector]
#                [DEFINES ...] [NEEDS target...])
#     DEFINES are compile definitions of the area's executable (generator
#     expressions allowed, e.g. TESSARO_BIN="$<TARGET_FILE:tessaro>"); NEEDS are
#     targets that must be built before the tests run.
#   tessaro_proto(NAME PROTOS ... [GRPC] [ROOT dir] [DEPS ...])
#   tessaro_embed(NAME BASE dir FILES ... NAMESPACE ns FUNCTION fn)
#
# Tests are gathered per area into one executable (<area>_test) so linking stays
# cheap: one per library, one per product subsystem of core (core_schema,
# core_operation, core_plan, core_execution, core_engine), so a focused change
# relinks only its own area's binary; labels select test suites by name: suites ending in PgTest need a
# PostgreSQL server, E2eTest suites run the whole program, PgvectorTest suites
# need a server with the vector extension; everything else is a unit test.

function(tessaro_library NAME)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${NAME} STATIC ${ARG_SRCS})
  target_link_libraries(${NAME} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

function(tessaro_test)
  cmake_parse_arguments(ARG "" "AREA" "SRCS;DEPS;LABEL;DEFINES;NEEDS" ${ARGN})
  if(NOT ARG_AREA)
    message(FATAL_ERROR "tessaro_test needs AREA")
  endif()
  if(ARG_AREA STREQUAL "core")
    message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}: core tests go to their subsystem's area "
                        "(core_schema, core_operation, core_plan, core_execution, core_engine)")
  endif()
  set(srcs)
  foreach(s ${ARG_SRCS})
    get_filename_component(abs ${s} ABSOLUTE)
    list(APPEND srcs ${abs})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY TESSARO_TEST_AREAS ${ARG_AREA})
  set_property(GLOBAL APPEND PROPERTY TESSARO_TEST_${ARG_AREA}_SRCS ${srcs})
  set_property(GLOBAL APPEND PROPERTY TESSARO_TEST_${ARG_AREA}_DEPS ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY TESSARO_TEST_${ARG_AREA}_DEFINES ${ARG_DEFINES})
  set_property(GLOBAL APPEND PROPERTY TESSARO_TEST_${ARG_AREA}_NEEDS ${ARG_NEEDS})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  set_property(GLOBAL APPEND PROPERTY TESSARO_TEST_${ARG_AREA}_LABELS ${ARG_LABEL})
endfunction()

function(tessaro_finish_tests)
  get_property(areas GLOBAL PROPERTY TESSARO_TEST_AREAS)
  if(NOT areas)
    return()
  endif()
  list(REMOVE_DUPLICATES areas)
  foreach(area ${areas})
    get_property(srcs GLOBAL PROPERTY TESSARO_TEST_${area}_SRCS)
    get_property(deps GLOBAL PROPERTY TESSARO_TEST_${area}_DEPS)
    get_property(labels GLOBAL PROPERTY TESSARO_TEST_${area}_LABELS)
    get_property(defines GLOBAL PROPERTY TESSARO_TEST_${area}_DEFINES)
    get_property(needs GLOBAL PROPERTY TESSARO_TEST_${area}_NEEDS)
    list(REMOVE_DUPLICATES labels)
    add_executable(${area}_test ${srcs})
    target_link_libraries(${area}_test PRIVATE ${deps} GTest::gmock GTest::gtest_main)
    if(defines)
      target_compile_definitions(${area}_test PRIVATE ${defines})
    endif()
    if(needs)
      add_dependencies(${area}_test ${needs})
    endif()
    foreach(label ${labels})
      if(label STREQUAL "unit")
        set(filter "-*PgTest*:*E2eTest*:*PgvectorTest*")
      elseif(label STREQUAL "pg")
        set(filter "*PgTest*")
      elseif(label STREQUAL "e2e")
        set(filter "*E2eTest*")
      elseif(label STREQUAL "pgvector")
        set(filter "*PgvectorTest*")
      else()
        message(FATAL_ERROR "unknown test label ${label}")
      endif()
      add_test(NAME ${area}_${label}
               COMMAND ${area}_test --gtest_filter=${filter} --gtest_brief=1
               WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
      set_tests_properties(${area}_${label} PROPERTIES LABELS ${label})
      if(label STREQUAL "pgvector")
        # The vector server runs every connection in one session: prepared
        # statements of two test programs would meet there.
        set_tests_properties(${area}_${label} PROPERTIES RESOURCE_LOCK pgvector_server)
      endif()
    endforeach()
  endforeach()
endfunction()

# Protocol buffer (and gRPC) code generation. Proto files are imported by their
# path from the source root ("core/ev/x.proto"); generated code lands in the same
# relative folder under the build tree. ROOT names another import root for
# schemas kept under their published paths (lib/rpc holds "google/rpc/...") or
# generated into the build tree; its generated headers are found through the
# target's include folder.
set(TESSARO_PROTO_IMPORT_DIRS ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR}/lib/rpc /usr/include)

function(tessaro_proto NAME)
  cmake_parse_arguments(ARG "GRPC" "ROOT" "PROTOS;DEPS" ${ARGN})
  set(root ${CMAKE_SOURCE_DIR})
  if(ARG_ROOT)
    get_filename_component(root ${ARG_ROOT} ABSOLUTE)
  endif()
  # Generated files mirror the import root inside the build tree.
  string(FIND "${root}/" "${CMAKE_BINARY_DIR}/" in_build)
  if(in_build EQUAL 0)
    set(out_root ${root})
  else()
    file(RELATIVE_PATH root_rel ${CMAKE_SOURCE_DIR} ${root})
    set(out_root ${CMAKE_BINARY_DIR}/${root_rel})
  endif()
  # The own root comes first, so every file is named by its path below it.
  set(includes -I${root})
  foreach(dir ${TESSARO_PROTO_IMPORT_DIRS})
    if(NOT dir STREQUAL root)
      list(APPEND includes -I${dir})
    endif()
  endforeach()
  set(outs)
  foreach(p ${ARG_PROTOS})
    get_filename_component(abs ${p} ABSOLUTE)
    file(RELATIVE_PATH rel ${root} ${abs})
    string(REGEX REPLACE "\\.proto$" "" base ${rel})
    set(gen ${out_root}/${base}.pb.cc ${out_root}/${base}.pb.h)
    set(args --cpp_out=${out_root})
    if(ARG_GRPC)
      list(APPEND gen ${out_root}/${base}.grpc.pb.cc ${out_root}/${base}.grpc.pb.h)
      list(APPEND args --grpc_out=${out_root}
           --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>)
    endif()
    add_custom_command(
      OUTPUT ${gen}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_root}
      COMMAND protobuf::protoc ${includes} ${args} ${abs}
      DEPENDS ${abs} protobuf::protoc
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      COMMENT "protoc ${rel}")
    list(APPEND outs ${gen})
  endforeach()
  add_library(${NAME} STATIC ${outs})
  target_compile_options(${NAME} PRIVATE -w)
  target_link_libraries(${NAME} PUBLIC protobuf::libprotobuf ${ARG_DEPS})
  if(NOT out_root STREQUAL CMAKE_BINARY_DIR)
    target_include_directories(${NAME} PUBLIC ${out_root})
  endif()
  if(ARG_GRPC)
    target_link_libraries(${NAME} PUBLIC gRPC::grpc++)
  endif()
endfunction()

# Turns files into a generated .cc that defines
#   std::span<const base::EmbeddedFile> NAMESPACE::FUNCTION()
# with names relative to BASE, in byte order of name.
function(tessaro_embed NAME)
  cmake_parse_arguments(ARG "" "BASE;NAMESPACE;FUNCTION" "FILES" ${ARGN})
  set(abs_files)
  foreach(f ${ARG_FILES})
    get_filename_component(abs ${f} ABSOLUTE)
    list(APPEND abs_files ${abs})
  endforeach()
  list(SORT abs_files)
  get_filename_component(base ${ARG_BASE} ABSOLUTE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${NAME}_embed.cc)
  string(REPLACE ";" "|" files_arg "${abs_files}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DBASE=${base} -DNAMESPACE=${ARG_NAMESPACE}
            -DFUNCTION=${ARG_FUNCTION} "-DFILES=${files_arg}"
            -P ${CMAKE_SOURCE_DIR}/cmake/Embed.cmake
    DEPENDS ${abs_files} ${CMAKE_SOURCE_DIR}/cmake/Embed.cmake
    COMMENT "embedding ${NAME}"
    VERBATIM)
  add_library(${NAME} STATIC ${out})
  target_link_libraries(${NAME} PUBLIC base)
endfunction()

# Build helpers shared by every folder.
#
#   tessaro_library(NAME SRCS ... [DEPS ...] [PRIVATE_DEPS ...])
#     DEPS are what the package's headers need (its users get them too);
#     PRIVATE_DEPS are needed by its sources only. Outside tests/ and bench/
#     the sources' lock annotations are checked (tessaro_check_locks).
#   tessaro_check_locks(TARGET)
#     clang's thread-safety analysis on a target's sources, in the target
#     check_locks (for targets not made by tessaro_library: the program).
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
  # Test support and benchmarks are not checked.
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT rel MATCHES "^(tests|bench)(/|$)")
    tessaro_check_locks(${NAME})
  endif()
endfunction()

# The lock annotations (ABSL_GUARDED_BY, ABSL_EXCLUSIVE_LOCKS_REQUIRED, ...)
# mean something to clang only, and the build uses g++: `ninja check_locks`
# (`make check-locks`, run by CI) compiles every product source once more
# with clang, syntax only, with the thread-safety analysis as its one
# diagnostic, an error (cmake/clang-thread-safety, the compiler launcher of a
# twin object library `<target>_locks` whose objects are empty stamps). So an
# access to guarded state without its lock fails the check; ninja checks
# again only what changed. A full pass costs about a third of compiling the
# product, so the default build leaves it out. Off in sanitizer builds (the
# same sources) and without clang.
find_program(TESSARO_CLANGXX NAMES clang++-14 clang++)
if(TESSARO_CLANGXX AND NOT TESSARO_SANITIZE)
  set(TESSARO_CHECK_LOCKS ON)
  add_custom_target(check_locks)
else()
  set(TESSARO_CHECK_LOCKS OFF)
  if(NOT TESSARO_CLANGXX)
    message(WARNING "clang++ not found: lock annotations are not checked (scripts/bootstrap installs it)")
  endif()
endif()

function(tessaro_check_locks TARGET)
  if(NOT TESSARO_CHECK_LOCKS)
    return()
  endif()
  get_target_property(srcs ${TARGET} SOURCES)
  get_target_property(dir ${TARGET} SOURCE_DIR)
  set(checked)
  foreach(s ${srcs})
    get_filename_component(abs ${s} ABSOLUTE BASE_DIR ${dir})
    string(FIND "${abs}" "${CMAKE_BINARY_DIR}/" generated)
    # Generated code (protobuf, embedded files) carries no locks.
    if(abs MATCHES "\\.cc$" AND NOT generated EQUAL 0)
      list(APPEND checked ${abs})
    endif()
  endforeach()
  if(NOT checked)
    return()
  endif()
  add_library(${TARGET}_locks OBJECT EXCLUDE_FROM_ALL ${checked})
  get_target_property(libs ${TARGET} LINK_LIBRARIES)
  if(libs)
    target_link_libraries(${TARGET}_locks PRIVATE ${libs})
  endif()
  foreach(prop INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
    get_target_property(value ${TARGET} ${prop})
    if(value)
      set_property(TARGET ${TARGET}_locks APPEND PROPERTY ${prop} ${value})
    endif()
  endforeach()
  set_target_properties(${TARGET}_locks PROPERTIES
    CXX_COMPILER_LAUNCHER "${CMAKE_SOURCE_DIR}/cmake/clang-thread-safety;${TESSARO_CLANGXX}")
  add_dependencies(check_locks ${TARGET}_locks)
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

# A ctest entry of its own for the tests of an area that FILTER (a gtest
# pattern) selects, taken out of the area's label entries: a long run with
# its own TIMEOUT, found by NAME (`ctest -R NAME`).
function(tessaro_own_test)
  cmake_parse_arguments(ARG "" "AREA;NAME;FILTER;LABEL;TIMEOUT" "" ${ARGN})
  if(NOT ARG_AREA OR NOT ARG_NAME OR NOT ARG_FILTER OR NOT ARG_LABEL OR NOT ARG_TIMEOUT)
    message(FATAL_ERROR "tessaro_own_test needs AREA, NAME, FILTER, LABEL and TIMEOUT")
  endif()
  set_property(GLOBAL APPEND PROPERTY TESSARO_TEST_${ARG_AREA}_OWN "${ARG_NAME}|${ARG_FILTER}|${ARG_LABEL}|${ARG_TIMEOUT}")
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
    get_property(own GLOBAL PROPERTY TESSARO_TEST_${area}_OWN)
    list(REMOVE_DUPLICATES labels)
    set(own_filters)
    foreach(entry ${own})
      string(REPLACE "|" ";" fields "${entry}")
      list(GET fields 1 own_filter)
      list(APPEND own_filters ${own_filter})
    endforeach()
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
      if(own_filters)
        # gtest takes one negative list, after the first "-".
        string(REPLACE ";" ":" own_negative "${own_filters}")
        if(filter MATCHES "-")
          set(filter "${filter}:${own_negative}")
        else()
          set(filter "${filter}-${own_negative}")
        endif()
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
    foreach(entry ${own})
      string(REPLACE "|" ";" fields "${entry}")
      list(GET fields 0 own_name)
      list(GET fields 1 own_filter)
      list(GET fields 2 own_label)
      list(GET fields 3 own_timeout)
      add_test(NAME ${own_name}
               COMMAND ${area}_test --gtest_filter=${own_filter} --gtest_brief=1
               WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
      set_tests_properties(${own_name} PROPERTIES LABELS ${own_label} TIMEOUT ${own_timeout})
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

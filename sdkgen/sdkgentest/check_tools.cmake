# node and timeout(1), for the tests that judge generated code with real
# tools: each is "" when missing, and the tests that need it skip.
find_program(NODE_PROGRAM node)
find_program(TIMEOUT_PROGRAM timeout)
foreach(program NODE_PROGRAM TIMEOUT_PROGRAM)
  if(NOT ${program})
    set(${program} "")
  endif()
endforeach()

# A handler keeps nothing of its request past its return and reaches the
# parsed document only through the bounded reads: each way around that, in
# request_reach.cpp, must fail to compile against the server's own tree, and
# passes only on the compiler's words for that very reason (gcc's or clang's,
# as the sanitizer builds use clang). FORM 0 is the probe without a fault,
# which must compile, so a probe broken for another reason fails.
set(reach_source ${CMAKE_CURRENT_LIST_DIR}/request_reach.cpp)
set(closure_refused "never a closure")
set(value_refused "own what they hold")
# A quote around a name: ASCII, or the three bytes of a typographic one.
set(q ".?.?.?")
set(reach_forms
  "0|compiles|"
  "1|request_copied|deleted function ${q}WireRequest::WireRequest\\(const WireRequest&\\) OR deleted constructor of ${q}WireRequest${q}"
  "2|view_by_reference|${closure_refused}"
  "3|view_pointer|${value_refused}"
  "4|everything_by_reference|${closure_refused}"
  "5|request_document|no member named ${q}document${q}"
  "6|view_raw|no member named ${q}raw${q}"
  "7|view_hold|RequestFields::value_${q} is private OR value_${q} is a private member of ${q}RequestFields"
  "8|worker_task_by_reference|${closure_refused}"
  "9|worker_queue|ReplyWorker::queue${q} is private OR queue${q} is a private member of ${q}ReplyWorker"
  "10|wrapped_reference|${value_refused}"
  "11|request_pointer|${value_refused}")

foreach(row IN LISTS reach_forms)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 form)
  list(GET fields 1 what)
  list(GET fields 2 reason)
  # Either compiler's words pass: the alternatives are a list.
  string(REPLACE " OR " ";" reasons "${reason}")
  set(name server.request_reach.${what})
  add_test(NAME ${name}
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -DFORM=${form}
      -I${CMAKE_BINARY_DIR}/layers/vocari_server ${reach_source})
  if(reasons)
    set_tests_properties(${name} PROPERTIES PASS_REGULAR_EXPRESSION "${reasons}")
  endif()
endforeach()

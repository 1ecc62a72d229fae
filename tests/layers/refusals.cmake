# cmake -DCHECK=<check_layers.cmake> -DWORK=<scratch folder> -P refusals.cmake
# Runs the layering check over small trees: one that keeps every rule, and one
# per rule that breaks it. Each broken tree must fail with a text naming the
# offending file, its include and the rule.
cmake_minimum_required(VERSION 3.25)

function(write_tree dir)
  file(REMOVE_RECURSE ${dir})
  # Files as path|content pairs; content lines joined by "\n" in the text.
  foreach(entry ${ARGN})
    string(FIND "${entry}" "|" bar)
    string(SUBSTRING "${entry}" 0 ${bar} path)
    math(EXPR from "${bar} + 1")
    string(SUBSTRING "${entry}" ${from} -1 content)
    file(WRITE ${dir}/${path} "${content}\n")
  endforeach()
endfunction()

function(run_check dir out_rc out_text)
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${dir} -P ${CHECK}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${out_rc} ${rc} PARENT_SCOPE)
  set(${out_text} "${out}${err}" PARENT_SCOPE)
endfunction()

set(failures 0)

# A tree that keeps every rule: downward includes, the host's C header from
# the application, raw libraries only in tests.
set(clean
  "base/a.hpp|#pragma once"
  "base/html.cpp|#include <gumbo.h>"
  "platform/p.cpp|#include \"base/a.hpp\""
  "framework/core/c.cpp|#include \"framework/module/m.hpp\""
  "framework/module/m.hpp|#include \"base/a.hpp\""
  "src/lib/run.cpp|#include \"src/command/args.hpp\"\n#include \"KestrovaFileProviderHost/include/kestrova_sync.h\""
  "src/command/args.hpp|#include \"framework/module/m.hpp\""
  "tests/t.cpp|#include <gumbo.h>\n#include \"src/lib/run.cpp\"")
write_tree(${WORK}/clean ${clean})
run_check(${WORK}/clean rc text)
if(NOT rc EQUAL 0)
  message("clean tree refused:\n${text}")
  math(EXPR failures "${failures} + 1")
endif()

# name | extra file | what the failure must say
set(cases
  "upward;base/b.cpp|#include \"src/lib/run.hpp\";base/b.cpp: includes \"src/lib/run.hpp\", but base may not include src"
  "framework-config;framework/f.cpp|#  include \"config/context.hpp\";framework/f.cpp: includes \"config/context.hpp\", but framework may not include config"
  "host-internals;src/x.cpp|#include \"KestrovaFileProviderHost/sync_store.hpp\";src/x.cpp: includes \"KestrovaFileProviderHost/sync_store.hpp\", but the application reaches the file-provider host only through"
  "gumbo;src/citius/html.cpp|#include <gumbo.h>;src/citius/html.cpp: includes <gumbo.h>, a third-party header kept behind its adapter"
  "sqlite-header;src/email/cache/cache.hpp|#include <sqlite3.h>;src/email/cache/cache.hpp: includes <sqlite3.h>, a third-party header kept behind its adapter"
  "src-cycle;src/command/back.hpp|#include \"src/lib/run.hpp\";folders src/command and src/lib include each other"
  "framework-cycle;framework/module/back.cpp|#include \"framework/core/c.hpp\";folders framework/core and framework/module include each other")
list(LENGTH cases n)
math(EXPR last "${n} / 3 - 1")
foreach(i RANGE ${last})
  math(EXPR a "${i} * 3")
  math(EXPR b "${a} + 1")
  math(EXPR d "${a} + 2")
  list(GET cases ${a} name)
  list(GET cases ${b} extra)
  list(GET cases ${d} expected)
  write_tree(${WORK}/${name} ${clean} "${extra}")
  run_check(${WORK}/${name} rc text)
  string(FIND "${text}" "${expected}" at)
  if(rc EQUAL 0 OR at LESS 0)
    message("case ${name}: expected a failure saying\n  ${expected}\ngot (exit ${rc}):\n${text}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} layering case(s) did not behave")
endif()
message(STATUS "layering refusals: all cases behave")

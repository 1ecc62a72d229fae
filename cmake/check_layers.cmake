# cmake -DROOT=<tree> -P check_layers.cmake
#
# Fails when a product file breaks the layering:
#  - an include of a higher layer (order below; the application reaches the
#    file-provider host only through its C header);
#  - a third-party header outside the adapter that owns it;
#  - two folders that include each other (src/lib and src/email, framework/core
#    and framework/services, ...).
# tests/ and bench/ are not checked: they may include anything, raw libraries too.
cmake_minimum_required(VERSION 3.25)
if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source tree> -P check_layers.cmake")
endif()

set(layers base platform framework config KestrovaFileProviderHost src)
set(layer_rule "base <- platform <- framework <- config <- KestrovaFileProviderHost <- src")
# The host's C interface: the one part of it the application may include.
set(host_interface "KestrovaFileProviderHost/include/")

# header prefix | files allowed to include it (regex on the path from ROOT)
set(adapters
  "gumbo.h|^base/html"
  "sqlite3.h|^src/email/cache/[a-z_]+\\.cpp$"
  "gmime/|^src/email/parse"
  "curl/|^base/http"
  "libsecret/|^platform/secret_store\\.cpp$"
  "idn2.h|^base/url"
  "webkit2/|^framework/gtk/"
  "gtk/|^framework/gtk/"
  "gdk-pixbuf/|^framework/core/image\\.cpp$")

set(problems "")
set(edges "")
set(files_checked 0)

foreach(layer ${layers})
  if(NOT IS_DIRECTORY ${ROOT}/${layer})
    continue()
  endif()
  list(FIND layers ${layer} rank)
  file(GLOB_RECURSE sources RELATIVE ${ROOT}
       ${ROOT}/${layer}/*.cpp ${ROOT}/${layer}/*.hpp ${ROOT}/${layer}/*.h ${ROOT}/${layer}/*.c ${ROOT}/${layer}/*.in)
  list(SORT sources)
  foreach(file ${sources})
    math(EXPR files_checked "${files_checked} + 1")
    get_filename_component(folder ${file} DIRECTORY)
    file(STRINGS ${ROOT}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"][^>\"]+[>\"]")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]+)[>\"].*$" "\\1;\\2" parts "${line}")
      list(GET parts 0 quote)
      list(GET parts 1 header)
      if(quote STREQUAL "<")
        foreach(rule ${adapters})
          string(FIND "${rule}" "|" bar)
          string(SUBSTRING "${rule}" 0 ${bar} prefix)
          math(EXPR from "${bar} + 1")
          string(SUBSTRING "${rule}" ${from} -1 allowed)
          string(FIND "${header}" "${prefix}" at)
          if(at EQUAL 0 AND NOT file MATCHES "${allowed}")
            list(APPEND problems
                 "${file}: includes <${header}>, a third-party header kept behind its adapter (allowed in: ${allowed})")
          endif()
        endforeach()
        continue()
      endif()
      string(REGEX MATCH "^[^/]+" first "${header}")
      list(FIND layers "${first}" target_rank)
      if(target_rank LESS 0)
        continue()  # beside the including file, or generated
      endif()
      if(target_rank GREATER rank)
        list(APPEND problems
             "${file}: includes \"${header}\", but ${layer} may not include ${first} (layers point downward only: ${layer_rule})")
      elseif(layer STREQUAL "src" AND first STREQUAL "KestrovaFileProviderHost")
        string(FIND "${header}" "${host_interface}" at)
        if(NOT at EQUAL 0)
          list(APPEND problems
               "${file}: includes \"${header}\", but the application reaches the file-provider host only through ${host_interface}")
        endif()
      endif()
      get_filename_component(target_folder ${header} DIRECTORY)
      if(NOT target_folder STREQUAL folder)
        list(APPEND edges "${folder}>${target_folder}>${file}>${header}")
      endif()
    endforeach()
  endforeach()
endforeach()

# Folders that include each other, reported once per pair with one include
# of each direction.
set(reported "")
foreach(edge ${edges})
  string(REPLACE ">" ";" e "${edge}")
  list(GET e 0 from)
  list(GET e 1 to)
  list(GET e 2 file)
  list(GET e 3 header)
  if("${to}>${from}" IN_LIST reported OR "${from}>${to}" IN_LIST reported)
    continue()
  endif()
  foreach(back ${edges})
    string(REPLACE ">" ";" b "${back}")
    list(GET b 0 bfrom)
    list(GET b 1 bto)
    if(bfrom STREQUAL to AND bto STREQUAL from)
      list(GET b 2 bfile)
      list(GET b 3 bheader)
      list(APPEND problems
           "folders ${from} and ${to} include each other (${file} includes \"${header}\", ${bfile} includes \"${bheader}\"): what both use belongs in a folder below both")
      list(APPEND reported "${from}>${to}")
      break()
    endif()
  endforeach()
endforeach()

list(LENGTH problems count)
if(count GREATER 0)
  foreach(p ${problems})
    message("layering: ${p}")
  endforeach()
  message(FATAL_ERROR "layering: ${count} problem(s) in ${files_checked} files")
endif()
message(STATUS "layering: ${files_checked} files, no upward include")

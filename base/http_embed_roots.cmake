# cmake -DCA_DIR=<folder of PEM *.crt files> -DOUT=<cpp file> -P http_embed_roots.cmake
# Writes a C++ file holding every certificate of the folder (in name order),
# so the built-in roots are fixed at build time and never read from the
# system at run time.
file(GLOB files "${CA_DIR}/*.crt")
list(SORT files)
set(pem "")
foreach(f ${files})
  file(READ "${f}" one)
  string(APPEND pem "${one}\n")
endforeach()
string(FIND "${pem}" "-----BEGIN CERTIFICATE-----" first)
if(first EQUAL -1)
  message(FATAL_ERROR "no certificate in ${CA_DIR}")
endif()
string(FIND "${pem}" ")kestrova_pem\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "CA bundle holds the raw-string delimiter")
endif()
file(WRITE "${OUT}.tmp" "#include \"base/http_builtin_roots.hpp\"\n\nnamespace base::http::detail {\nconst char kBuiltinRoots[] = R\"kestrova_pem(${pem})kestrova_pem\";\nconst std::size_t kBuiltinRootsSize = sizeof(kBuiltinRoots) - 1;\n}  // namespace base::http::detail\n")
file(RENAME "${OUT}.tmp" "${OUT}")

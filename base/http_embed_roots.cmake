# cmake -DBUNDLE=<pem file> -DOUT=<cpp file> -P http_embed_roots.cmake
# Writes a C++ file holding the PEM bundle, so the built-in roots are fixed at
# build time and never read from the system at run time.
file(READ "${BUNDLE}" pem)
string(LENGTH "${pem}" size)
if(size EQUAL 0)
  message(FATAL_ERROR "CA bundle ${BUNDLE} is empty")
endif()
string(FIND "${pem}" ")kestrova_pem\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "CA bundle holds the raw-string delimiter")
endif()
file(WRITE "${OUT}.tmp" "#include \"base/http_builtin_roots.hpp\"\n\nnamespace base::http::detail {\nconst char kBuiltinRoots[] = R\"kestrova_pem(${pem})kestrova_pem\";\nconst std::size_t kBuiltinRootsSize = sizeof(kBuiltinRoots) - 1;\n}  // namespace base::http::detail\n")
file(RENAME "${OUT}.tmp" "${OUT}")

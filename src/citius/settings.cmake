# The courts' platform's address is a build setting: scheme and host, no path.
set(KESTROVA_CITIUS_BASE_URL "https://www.citius.mj.pt" CACHE STRING "Address of the courts' platform (https, no path)")
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/client.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS "KESTROVA_CITIUS_BASE_URL=\"${KESTROVA_CITIUS_BASE_URL}\"")

# The origins desktop sync is offered for: a build setting, comma-separated.
set(KESTROVA_DESKTOP_SYNC_ORIGINS "https://api.kestrova.pt" CACHE STRING
  "Origins of the API servers desktop sync may enrol with (comma-separated)")
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/state.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS "KESTROVA_DESKTOP_SYNC_ORIGINS=\"${KESTROVA_DESKTOP_SYNC_ORIGINS}\"")

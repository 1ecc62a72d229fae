# The Microsoft connection's settings: the identity platform and Graph
# addresses, and the client identifier of the application's registration.
set(KESTROVA_GRAPH_IDENTITY_URL "https://login.microsoftonline.com" CACHE STRING
  "Identity platform origin (https, no trailing slash)")
set(KESTROVA_GRAPH_BASE_URL "https://graph.microsoft.com/v1.0" CACHE STRING
  "Graph origin followed by /v1.0 (no trailing slash)")
set(KESTROVA_GRAPH_CLIENT_ID "00000000-0000-0000-0000-000000000000" CACHE STRING
  "OAuth client identifier of the application's registration (lower-case GUID)")
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/settings.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  "KESTROVA_GRAPH_IDENTITY_URL=\"${KESTROVA_GRAPH_IDENTITY_URL}\""
  "KESTROVA_GRAPH_BASE_URL=\"${KESTROVA_GRAPH_BASE_URL}\""
  "KESTROVA_GRAPH_CLIENT_ID=\"${KESTROVA_GRAPH_CLIENT_ID}\"")

# Sets email_core to the library holding the e-mail cache, state and rules:
# the application library once it exists, else a library of those sources
# alone (made once, shared by the tests and the benchmarks).
if(TARGET kestrova_app)
  set(email_core kestrova_app)
elseif(TARGET kestrova_email_core)
  set(email_core kestrova_email_core)
else()
  file(GLOB email_core_sources CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/src/email/cache/*.cpp
    ${PROJECT_SOURCE_DIR}/src/email/rules.cpp
    ${PROJECT_SOURCE_DIR}/src/email/records.cpp
    ${PROJECT_SOURCE_DIR}/src/email/commands/state.cpp)
  add_library(kestrova_email_core STATIC ${email_core_sources})
  target_include_directories(kestrova_email_core PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(kestrova_email_core PUBLIC kestrova_base kestrova_platform PkgConfig::SQLITE3 PkgConfig::GLIB
    nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
  set(email_core kestrova_email_core)
endif()

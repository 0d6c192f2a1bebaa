# Shared libraries that tests load at run time (in-process servers).
add_library(vocari_test_inproc_server SHARED ${CMAKE_CURRENT_LIST_DIR}/platform/fixtures/test_inproc_server.cc)
target_link_libraries(vocari_test_inproc_server PRIVATE vocari_platform)
target_include_directories(vocari_test_inproc_server PRIVATE ${PROJECT_SOURCE_DIR})
set_target_properties(vocari_test_inproc_server PROPERTIES CXX_VISIBILITY_PRESET hidden)
if(TARGET vocari-platform-tests)
  add_dependencies(vocari-platform-tests vocari_test_inproc_server)
endif()

# The ASIO bridge's tests load the real library and find it as hosts do.
if(TARGET vocari-asio-bridge-tests)
  add_dependencies(vocari-asio-bridge-tests VocariAsioBridge)
  target_sources(vocari-asio-bridge-tests PRIVATE ${PROJECT_SOURCE_DIR}/tools/asio_host/asio_host.cpp)
endif()
